#pragma once
// One chat turn: the conversation the page holds, with one system message
// in front that carries the local context (the model's system prompt, the
// attached files, the signed-in user), sent with streaming to the model in
// use (the local llama.cpp server or the outside server the settings name).
// The answer reaches the pages only as "chat:chunk" events and one
// "chat:done" (chat/stream.hpp); a turn that ended normally is recorded in
// the account's observability tables (chat/turn_records.hpp).
//
// Each turn runs as a generation task of the signed-in account, with a stop
// token of its own (chat/stop_flag.hpp): stop_generation ends the turns
// running at that moment and never a later one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::chat {

// The time limits of a turn; tests shorten them.
struct ChatLimits {
    // The whole request: connecting, sending and the whole streamed answer.
    std::chrono::milliseconds turn{600'000};
};

struct TurnMessage {
    std::string role;  // passed on as given
    std::string content;
    std::vector<std::string> attachments;  // attachment ids (chat/attachments.hpp)
};

struct TurnRequest {
    std::vector<TurnMessage> messages;        // oldest first; may be empty
    std::optional<std::uint32_t> max_tokens;  // the page's limit
    std::optional<std::uint64_t> request_id;  // the page's id; else one is drawn
};

// {"role", "content", "attachments" (optional)} as the page sends a message.
const json::Record<TurnMessage>& turn_message_record();

// One turn for the signed-in account; the answer streams out as events of
// app's sink. Answers the turn's request id when it ended normally or was
// stopped. Errors: the login error; "модель не запущена" (or the settings
// store's error); the attachments' database error; "не удалось создать
// HTTP-клиент: <cause>"; "запрос к модели не ушёл: <cause>"; "модель
// ответила <status>"; "поток прервался: <cause>".
Result<std::uint64_t> stream_chat(AppContext& app, TurnRequest request);

}  // namespace kelno::chat
