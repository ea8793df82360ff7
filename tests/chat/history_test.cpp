// The chat history commands through the real command entries: saving,
// listing, opening, deleting and clearing conversations, the file they keep,
// and what a broken file or a write cut short leaves.

#include "chat/history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "foundation/file_io.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A conversation as the file holds it.
Ordered stored(const std::string& id, std::uint64_t created, std::uint64_t updated, const std::string& text) {
    // An ordered_json keeps the keys in this order, the same order the file-format test expects
    // from the commands.
    return Ordered{{"id", id},
                   {"title", text},
                   {"createdAt", created},
                   {"updatedAt", updated},
                   {"messages", Ordered::array({Ordered{{"role", "user"}, {"content", text}}})}};
}

Json messages(const std::vector<std::pair<std::string, std::string>>& list) {
    Json out = Json::array();
    for (const auto& [role, content] : list) out.push_back({{"role", role}, {"content", content}});
    return out;
}

std::string repeat(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-history"));
        ASSERT_TRUE(session_.begin("u1"));
        // The history lives in chat-history.json in the signed-in account's profile folder.
        file_ = account_of(app_).value()->paths().profile_dir / "chat-history.json";
    }
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    CommandResult run(std::string_view name, const Json& payload = Json::object()) {
        return test::run_command(commands::implemented_entries(), app_, name, payload.dump());
    }
    Json ok(std::string_view name, const Json& payload = Json::object()) {
        auto r = run(name, payload);
        EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
        return r ? Json::parse(*r) : Json();
    }
    // The id defaults to JSON null, which makes the save create a new id, as a blank string does
    // in NewIdsKeepTheirShapeAndNeverRepeat.
    Json save(const Json& msgs, const Json& id = nullptr) {
        return ok("chat_history_save", {{"id", id}, {"messages", msgs}});
    }
    std::string file_text() const { return test::read_file(file_); }
    // Writes the file directly, bypassing the commands, to set up a known state; pretty-printed
    // with two spaces.
    void write_history(const Ordered& conversations) {
        fs::create_directories(file_.parent_path());
        test::write_file(file_, Ordered{{"conversations", conversations}}.dump(2));
    }
    // Collects the ids from chat_history_list in the order it returns them.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& s : ok("chat_history_list")) ids.push_back(s["id"]);
        return ids;
    }

    App app_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
    fs::path file_;
};

TEST_F(HistoryTest, EveryCommandNeedsASignedInAccount) {
    session_.end();
    const Json msgs = messages({{"user", "привет"}});
    for (const auto& [name, payload] :
         std::vector<std::pair<std::string, Json>>{{"chat_history_list", Json::object()},
                                                   {"chat_history_get", {{"id", "a"}}},
                                                   {"chat_history_save", {{"messages", msgs}}},
                                                   {"chat_history_delete", {{"id", "a"}}},
                                                   {"chat_history_clear", Json::object()}}) {
        auto r = run(name, payload);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "требуется вход в Kelno") << name;
    }
    // None of the refused commands created the history file.
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(HistoryTest, SaveKeepsNonBlankMessagesAndTitlesTheConversation) {
    const std::string sixty = repeat("ж", 60);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 250; ++i) many.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
    std::vector<std::string> last200;
    for (int i = 50; i < 250; ++i) last200.push_back("m" + std::to_string(i));

    // Blank means whitespace only, including an ideographic space and a newline. Kept messages are
    // stored untrimmed. The title is the first message whose role is exactly user, trimmed, so
    // "User" does not count. Length is counted in characters, not bytes: 60 of ж (120 bytes) stay
    // whole, 61 become 60 plus an ellipsis. Of 250 messages the last 200 stay, m50 to m249, and
    // m50 is the first user message kept, so it becomes the title.
    const struct {
        const char* what;
        Json messages;
        std::string title;
        std::vector<std::string> kept;  // contents as stored
    } cases[] = {
        {"blank messages dropped, the rest untrimmed and in order",
         messages(
             {{"system", " "}, {"user", "  первый  "}, {"assistant", "\u3000\n"}, {"assistant", "ответ"}}),
         "первый",
         {"  первый  ", "ответ"}},
        {"60 characters stay as they are", messages({{"user", sixty}}), sixty, {sixty}},
        {"61 characters are cut with an ellipsis",
         messages({{"user", sixty + "я"}}),
         sixty + "…",
         {sixty + "я"}},
        {"no user message", messages({{"assistant", "a"}, {"User", "b"}}), "Новый чат", {"a", "b"}},
        {"250 messages keep the last 200", many, "m50", last200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json got = save(c.messages);
        EXPECT_EQ(got["title"], c.title);
        std::vector<std::string> kept;
        for (const auto& m : got["messages"]) kept.push_back(m["content"]);
        EXPECT_EQ(kept, c.kept);
        // chat_history_get returns exactly the conversation that save answered.
        EXPECT_EQ(ok("chat_history_get", {{"id", got["id"]}}), got);
    }
}

TEST_F(HistoryTest, ABlankConversationIsRefusedAndWritesNothing) {
    // Both an empty array and messages that are all blank are refused, and the file is never
    // created.
    for (const Json& msgs : {Json::array(), messages({{"user", ""}, {"assistant", " \t\n"}})}) {
        auto r = run("chat_history_save", {{"messages", msgs}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "пустой чат не сохраняется");
    }
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(HistoryTest, NewIdsKeepTheirShapeAndNeverRepeat) {
    // New ids take the form createdAt-pid-counter. The first group must equal createdAt and the
    // middle one this process's id.
    const std::regex shape("^([0-9]+)-" + std::to_string(::getpid()) + "-[0-9]+$");
    std::vector<std::string> ids;
    // A blank string id is treated like null and gets a new id.
    for (const Json& id : {Json(nullptr), Json("   "), Json(nullptr)}) {
        const Json got = save(messages({{"user", "привет"}}), id);
        std::smatch m;
        const std::string text = got["id"];
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        EXPECT_EQ(std::to_string(got["createdAt"].get<std::uint64_t>()), m[1].str());
        EXPECT_EQ(got["createdAt"], got["updatedAt"]);
        ids.push_back(text);
        // Emptied again: the stored count alone would give the same id twice.
        ok("chat_history_clear");
    }
    // All three ids differ, even though each save found an empty history.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST_F(HistoryTest, ResavingReplacesAndMovesToTheFront) {
    // Preset order is new then old, so a resave of old must move it ahead.
    write_history(Ordered::array({stored("new", 200, 200, "b"), stored("old", 100, 100, "a")}));
    // The assistant message comes first, yet the title is taken from the user message.
    const Json got = save(messages({{"assistant", "привет"}, {"user", "заново"}}), "old");
    EXPECT_EQ(got["id"], "old");
    // createdAt keeps its stored value, while updatedAt is taken fresh and so exceeds the preset
    // 200.
    EXPECT_EQ(got["createdAt"], 100);
    EXPECT_GT(got["updatedAt"].get<std::uint64_t>(), 200u);
    EXPECT_EQ(got["title"], "заново");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"old", "new"}));

    // Ids are compared exactly: "OLD" is another conversation.
    save(messages({{"user", "x"}}), "OLD");
    const Json list = ok("chat_history_list");
    ASSERT_EQ(list.size(), 3u);
    // A list entry holds only id, title, updatedAt and messageCount, never the messages.
    EXPECT_EQ(list[2], (Json{{"id", "new"}, {"title", "b"}, {"updatedAt", 200}, {"messageCount", 1}}));
    EXPECT_EQ(ok("chat_history_get", {{"id", "old"}})["messages"].size(), 2u);

    auto missing = run("chat_history_get", {{"id", "Old"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "чат не найден");
}

// The preset holds c50 first down to c1 last. Saving one more keeps 50, puts the new one in front
// and drops c1, so c2 ends the list.
TEST_F(HistoryTest, TheFiftyFirstConversationDropsTheOldest) {
    Ordered list = Ordered::array();
    for (int i = 50; i >= 1; --i) list.push_back(stored("c" + std::to_string(i), i, i, "t"));
    write_history(list);
    const Json got = save(messages({{"user", "новый"}}));
    const auto ids = listed_ids();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), got["id"]);
    EXPECT_EQ(ids.back(), "c2");
}

TEST_F(HistoryTest, FileFormatDeleteAndClear) {
    const Json a = save(messages({{"user", "первый"}, {"assistant", "ответ"}}), "a");
    const Json b = save(messages({{"user", "второй"}}), "b");
    // Pretty with two spaces, no newline at the end, keys in their order.
    const Ordered file = Ordered::parse(file_text());
    EXPECT_EQ(file_text(), file.dump(2));
    ASSERT_EQ(file["conversations"].size(), 2u);
    for (const auto& c : file["conversations"]) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : c.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "createdAt", "updatedAt", "messages"}));
        keys.clear();
        for (const auto& [k, v] : c["messages"][0].items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"role", "content"}));
        // Each stored conversation, read back, equals the answer its save returned.
        EXPECT_EQ(Json::parse(c.dump()), c["id"] == "a" ? a : b);
    }

    const std::string before = file_text();
    // Deleting an unknown id, here "A" against "a", succeeds, answers the remaining list and
    // leaves the file text unchanged.
    const Json all = ok("chat_history_delete", {{"id", "A"}});
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(file_text(), before);

    const Json left = ok("chat_history_delete", {{"id", "a"}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "b");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b"}));

    // Clear answers null and leaves an empty conversations array instead of deleting the file.
    EXPECT_EQ(run("chat_history_clear").value(), "null");
    EXPECT_EQ(file_text(), "{\n  \"conversations\": []\n}");
    EXPECT_EQ(ok("chat_history_list"), Json::array());
}

TEST_F(HistoryTest, ABrokenFileReadsAsEmptyAndIsSetAsideOnTheNextWrite) {
    const std::string good = R"({"id":"x","title":"t","createdAt":1,"updatedAt":1,"messages":[]})";
    // Reading is strict: text after the value, a missing or mistyped field, or a repeated key
    // makes the whole file read as empty. Unknown keys and surrounding whitespace are accepted.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> ids;  // none: read as empty
    } cases[] = {
        {"not JSON", "{conversations", {}},
        {"text after the value", R"({"conversations":[]} x)", {}},
        {"a conversation without createdAt",
         R"({"conversations":[{"id":"x","title":"t","updatedAt":1,"messages":[]}]})",
         {}},
        {"a message without content",
         R"({"conversations":[{"id":"x","title":"t","createdAt":1,"updatedAt":1,"messages":[{"role":"user"}]}]})",
         {}},
        {"a repeated key", R"({"conversations":[],"conversations":[]})", {}},
        {"a text timestamp",
         R"({"conversations":[{"id":"x","title":"t","createdAt":"1","updatedAt":1,"messages":[]}]})",
         {}},
        {"no conversations key", "  {\"other\": 1}\n", {}},
        {"unknown keys and whitespace",
         "\n {\"v\":2,\"conversations\":[" + good.substr(0, good.size() - 1) + R"(,"pinned":true}]} )",
         {"x"}},
    };
    fs::create_directories(file_.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(file_, c.text);
        EXPECT_EQ(listed_ids(), c.ids);
    }

    // The next save moves the broken text aside to chat-history.json.bad, then writes a fresh
    // history.
    test::write_file(file_, "{conversations");
    save(messages({{"user", "после"}}), "n");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"n"}));
    EXPECT_EQ(test::read_file(fs::path(file_) += ".bad"), "{conversations");
}

// Stops the program inside a system call of the writer.
struct Killed {};
// 0 lets every call through. The hooks read this global because the lambdas capture nothing.
int g_kill_at = 0;  // 1: the second write of the content; 2: just after the rename

TEST_F(HistoryTest, AWriteCutShortLeavesTheOldOrTheNewFileWhole) {
    write_history(Ordered::array({stored("old", 1, 1, "a")}));
    const std::string old_text = file_text();

    FileSystemCalls calls = system_file_calls();
    calls.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
        // seen advances only while g_kill_at is 1, since && stops early otherwise. The throw
        // therefore comes on the second write of that run.
        static int seen = 0;
        if (g_kill_at == 1 && seen++ == 1) throw Killed{};
        // Capping each write at 8 bytes makes the writer loop over partial writes, so the content
        // takes many calls.
        return system_file_calls().write(fd, data, std::min<std::size_t>(size, 8));
    };
    calls.renameat2 = [](int od, const char* on, int nd, const char* nn, unsigned flags) {
        // The rename is done before the throw, so the new file is already in place when the save
        // is cut short.
        const int r = system_file_calls().renameat2(od, on, nd, nn, flags);
        if (g_kill_at == 2) throw Killed{};
        return r;
    };
    const Json msgs = messages({{"user", repeat("новое ", 40)}});
    {
        ScopedFileSystemCalls scope(calls);
        g_kill_at = 1;
        EXPECT_THROW(run("chat_history_save", {{"id", "new"}, {"messages", msgs}}), Killed);
        g_kill_at = 0;
    }
    // A throw during the content writes leaves the old file whole: the content goes elsewhere and
    // reaches the history's name only through the rename.
    EXPECT_EQ(file_text(), old_text);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"old"}));
    {
        ScopedFileSystemCalls scope(calls);
        g_kill_at = 2;
        EXPECT_THROW(run("chat_history_save", {{"id", "new"}, {"messages", msgs}}), Killed);
        g_kill_at = 0;
    }
    // Cut short just after the rename, the new conversation is already listed in front of the old
    // one.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"new", "old"}));

    // A failing disk answers the system's message alone and keeps the file.
    const std::string kept = file_text();
    calls.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    ScopedFileSystemCalls full(calls);
    auto r = run("chat_history_save", {{"messages", msgs}});
    ASSERT_FALSE(r.has_value());
    // The error is exactly the system's text for ENOSPC, with nothing added, and the earlier file
    // text survives.
    EXPECT_EQ(r.error(), os_error_text(ENOSPC));
    EXPECT_EQ(file_text(), kept);
}

}  // namespace
}  // namespace kelno::chat
