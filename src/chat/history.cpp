/*
 * Keeps an account's conversations in one JSON file in the profile folder. Every change loads the
 * file, edits the list and writes it back atomically while holding one process-wide mutex, so two
 * changes in this process cannot lose each other's edits. A file that exists but cannot be read or
 * parsed is treated as empty, and on the next write it is renamed aside with a .bad suffix instead
 * of being overwritten. The list is capped at 50 conversations of 200 messages each, ordered
 * newest first by updatedAt.
 */
#include "chat/history.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>

#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMessages = 200;
constexpr std::size_t kMaxConversations = 50;
constexpr std::size_t kTitleChars = 60;
// Files over 1 GiB are not read and count as unreadable.
constexpr std::size_t kReadLimit = std::size_t{1} << 30;
constexpr const char* kUntitled = "Новый чат";

struct StoredHistory {
    std::vector<Conversation> conversations;
};

const json::Record<Conversation>& conversation_record() {
    static const auto r = json::record<Conversation>(
        "Conversation", {
                            json::field("id", &Conversation::id, json::required()),
                            json::field("title", &Conversation::title, json::required()),
                            json::field("createdAt", &Conversation::created_at, json::required()),
                            json::field("updatedAt", &Conversation::updated_at, json::required()),
                            json::field("messages", &Conversation::messages,
                                        json::list(chat_message_record()), json::required()),
                        });
    return r;
}

const json::Record<StoredHistory>& history_record() {
    static const auto r = json::record<StoredHistory>(
        "ChatHistory",
        {
            json::field("conversations", &StoredHistory::conversations, json::list(conversation_record()),
                        json::or_default(std::vector<Conversation>{})),
        });
    return r;
}

// The file as read: its conversations, and whether a file was there that
// could not be read as a history.
struct Loaded {
    std::vector<Conversation> list;
    bool unreadable = false;
};

Loaded load(const UserPaths& paths) {
    const fs::path path = chat_history_file(paths);
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // No file, or an error while checking for one, means an empty history that is not set aside.
    if (ec || st.type() == fs::file_type::not_found) return {};
    auto text = read_small_file(path, kReadLimit);
    if (!text) return {.list = {}, .unreadable = true};
    auto stored = json::read_text(*text, history_record());
    if (!stored) return {.list = {}, .unreadable = true};
    return {.list = std::move(stored->conversations), .unreadable = false};
}

Status save_chat_history(const AccountTask& task, const std::vector<Conversation>& list, bool set_aside) {
    if (!task.can_write()) return fail("требуется вход в Kelno");
    const UserPaths& paths = task.scope()->paths();
    std::error_code ec;
    fs::create_directories(paths.profile_dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path path = chat_history_file(paths);
    // The unreadable file is kept beside the new one as chat-history.json.bad, and the rename
    // replaces any earlier .bad file.
    if (set_aside) {
        fs::path aside = path;
        aside += ".bad";
        fs::rename(path, aside, ec);
        // A file that has vanished since the load is not an error.
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec.value()));
    }
    // Mode 0600 keeps the file readable only by its owner.
    auto written = atomic_write_file(path, serialize_chat_history(list), {.mode = 0600});
    // A failed flush of the folder comes after the rename: the new content
    // is in place.
    if (!written && !written.error().replaced()) return fail(os_error_text(written.error().error));
    return {};
}

void sort_newest_first(std::vector<Conversation>& list) {
    // The sort is stable, so conversations with the same updatedAt keep their relative order.
    std::ranges::stable_sort(list, std::greater<>{}, &Conversation::updated_at);
}

// Guards every change of a history file (see the header).
std::mutex& history_lock() {
    static std::mutex mu;
    return mu;
}

// "<secs>-<pid>-<n>": <n> runs on from a random start drawn once per
// process, so ids made in the same second by a restarted process that got
// the same pid differ; an id already stored is skipped.
std::string new_id(std::uint64_t now, const std::vector<Conversation>& list) {
    static std::uint64_t next = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) | rd();
    }() >> 16;
    for (;;) {
        std::string id =
            std::to_string(now) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
        // Example: with now 100 and pid 7, counter 5 gives "100-7-5"; if that id is already
        // stored, the next try is "100-7-6".
        if (std::ranges::none_of(list, [&](const Conversation& c) { return c.id == id; })) return id;
    }
}

// Blank means nothing but whitespace after trimming.
bool blank(std::string_view s) { return utf8::trim(s).empty(); }

void write_conversation(json::Writer& w, const Conversation& c) {
    w.begin_object();
    w.member("id", c.id);
    w.member("title", c.title);
    w.member("createdAt", c.created_at);
    w.member("updatedAt", c.updated_at);
    w.key("messages").begin_array();
    for (const ChatMessage& m : c.messages) {
        w.begin_object();
        w.member("role", m.role);
        w.member("content", m.content);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace

const json::Record<ChatMessage>& chat_message_record() {
    static const auto r = json::record<ChatMessage>(
        "ChatMessage", {
                           json::field("role", &ChatMessage::role, json::required()),
                           json::field("content", &ChatMessage::content, json::required()),
                       });
    return r;
}

std::string conversation_json(const Conversation& c) {
    json::Writer w;
    write_conversation(w, c);
    return w.take();
}

std::string summaries_json(std::vector<Conversation> list) {
    sort_newest_first(list);
    json::Writer w;
    w.begin_array();
    for (const Conversation& c : list) {
        w.begin_object();
        w.member("id", c.id);
        w.member("title", c.title);
        w.member("updatedAt", c.updated_at);
        w.member("messageCount", static_cast<std::uint64_t>(c.messages.size()));
        w.end_object();
    }
    w.end_array();
    return w.take();
}

fs::path chat_history_file(const UserPaths& paths) { return paths.profile_dir / "chat-history.json"; }

// Callers that only read get an empty list for an unreadable file.
std::vector<Conversation> load_chat_history(const UserPaths& paths) { return load(paths).list; }

std::string conversation_title(const std::vector<ChatMessage>& messages) {
    auto first_user = std::ranges::find(messages, std::string_view("user"), &ChatMessage::role);
    // A list with no message of role user gets the default title.
    if (first_user == messages.end()) return kUntitled;
    const std::string_view source = utf8::trim(first_user->content);
    std::size_t at = 0;
    std::size_t chars = 0;
    // Counts code points, not bytes: a 70-character first user message keeps its first 60
    // characters and gets "…" appended, while one of 60 or fewer is kept whole.
    while (at < source.size() && chars < kTitleChars) {
        at += utf8::decode(source, at).size;
        ++chars;
    }
    // A first user message that is empty after trimming also gets the default title.
    if (at == 0) return kUntitled;
    std::string title(source.substr(0, at));
    if (at < source.size()) title += "…";
    return title;
}

std::string serialize_chat_history(const std::vector<Conversation>& list) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("conversations").begin_array();
    for (const Conversation& c : list) write_conversation(w, c);
    w.end_array();
    w.end_object();
    return w.take();
}

Result<Conversation> save_conversation(const AccountTask& task, std::optional<std::string> id,
                                       std::vector<ChatMessage> messages) {
    // Blank messages are dropped first, so a chat made only of whitespace is refused as empty.
    std::erase_if(messages, [](const ChatMessage& m) { return blank(m.content); });
    if (messages.empty()) return fail("пустой чат не сохраняется");
    // Only the latest 200 are kept: of 250 messages, the first 50 are dropped.
    if (messages.size() > kMaxMessages)
        messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kMaxMessages));

    std::lock_guard lock(history_lock());
    Loaded loaded = load(task.scope()->paths());
    std::vector<Conversation>& list = loaded.list;
    const std::uint64_t now = unix_now_secs();

    Conversation stored;
    if (id && !blank(*id)) {
        auto found = std::ranges::find(list, *id, &Conversation::id);
        if (found != list.end()) {
            // An existing conversation keeps its id and createdAt; only its title, updatedAt and
            // messages change.
            stored = *found;
        } else {
            // An unknown id given by the caller is kept as it is rather than replaced.
            stored.id = *id;
            stored.created_at = now;
        }
    } else {
        stored.id = new_id(now, list);
        stored.created_at = now;
    }
    stored.title = conversation_title(messages);
    stored.updated_at = now;
    stored.messages = std::move(messages);

    // Removes the earlier copy being replaced, matched by both id and createdAt.
    std::erase_if(
        list, [&](const Conversation& c) { return c.id == stored.id && c.created_at == stored.created_at; });
    list.push_back(stored);
    sort_newest_first(list);
    // After sorting, the cut drops the conversations updated longest ago.
    if (list.size() > kMaxConversations) list.resize(kMaxConversations);
    // loaded.unreadable sets the old file aside before it is overwritten.
    KELNO_TRY(save_chat_history(task, list, loaded.unreadable));
    return stored;
}

Result<std::vector<Conversation>> delete_conversation(const AccountTask& task, const std::string& id) {
    std::lock_guard lock(history_lock());
    Loaded loaded = load(task.scope()->paths());
    std::erase_if(loaded.list, [&](const Conversation& c) { return c.id == id; });
    KELNO_TRY(save_chat_history(task, loaded.list, loaded.unreadable));
    // Sorted only for the answer; the file keeps the order the list was loaded in.
    sort_newest_first(loaded.list);
    return std::move(loaded.list);
}

Status clear_chat_history(const AccountTask& task) {
    std::lock_guard lock(history_lock());
    // Writes an empty list, and clearing an unreadable file still sets it aside first.
    return save_chat_history(task, {}, load(task.scope()->paths()).unreadable);
}

}  // namespace kelno::chat
