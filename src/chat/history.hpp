#pragma once
// The chat view's past conversations of one account: "chat-history.json" in
// the profile folder, rewritten whole (through the atomic writer) on every
// change and read anew by every command; nothing is cached.
//
// Process-wide state: one lock serialises every change of the history of
// any account, from reading the file to the end of writing it, so two
// changes never interleave. Readers take no lock: a change replaces the
// file in one step, so they see the old or the new content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/account_scope.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace kelno::chat {

struct ChatMessage {
    std::string role;  // "user" marks the user's messages
    std::string content;
};

struct Conversation {
    std::string id;
    std::string title;
    std::uint64_t created_at = 0;  // Unix seconds of the first save
    std::uint64_t updated_at = 0;  // Unix seconds of the latest save
    std::vector<ChatMessage> messages;
};

// The history file of a profile folder.
std::filesystem::path chat_history_file(const UserPaths& paths);

// The stored conversations, newest first as written; a missing, unreadable
// or malformed file reads as an empty history.
std::vector<Conversation> load_chat_history(const UserPaths& paths);

// The first message of role "user", trimmed, cut to 60 characters with "…";
// "Новый чат" when there is none or it is blank.
std::string conversation_title(const std::vector<ChatMessage>& messages);

// The history file's text (pretty, no newline at the end).
std::string serialize_chat_history(const std::vector<Conversation>& list);

// A message as the page sends it (other keys are skipped).
const json::Record<ChatMessage>& chat_message_record();

// Answers: one conversation; the summaries (id, title, updatedAt,
// messageCount) of a list, newest first.
std::string conversation_json(const Conversation& c);
std::string summaries_json(std::vector<Conversation> list);

// The three changes below rewrite the whole file through the atomic writer.
// A file that could not be read is first set aside as
// "chat-history.json.bad", so its content is not lost. Errors: the system's
// message alone; the login error when the account has gone meanwhile.

// The stored conversation, or the reason it is not stored.
Result<Conversation> save_conversation(const AccountTask& task, std::optional<std::string> id,
                                       std::vector<ChatMessage> messages);

// The remaining conversations after removing every one with `id`.
Result<std::vector<Conversation>> delete_conversation(const AccountTask& task, const std::string& id);

Status clear_chat_history(const AccountTask& task);

}  // namespace kelno::chat
