#pragma once
// The streamed answer of a chat turn: the server-sent-events body of an
// OpenAI-style chat completion read line by line, each piece of answer text
// forwarded at once as a "chat:chunk" event, the turn's figures gathered, and
// exactly one "chat:done" event at the end of every answered request.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn_records.hpp"
#include "foundation/result.hpp"
#include "net/http_client.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::chat {

// What a turn gathers while its answer streams; later values replace
// earlier ones.
struct StreamTally {
    std::optional<std::string> finish_reason;  // the first choice's latest non-empty one
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<float> tok_s;
    std::optional<nlohmann::json> tool_calls;  // the first delta as given, the next ones merged in
};

// Reads the body of a streamed answer from pieces as they arrive, whatever
// their borders: a line is handled once its line feed has come (bytes are
// split at line feeds before they are decoded, so a character cut between
// two pieces arrives whole; invalid bytes become U+FFFD), and text after
// the last line feed waits for the next piece. For each line, trimmed:
//   - only "data:" lines count, their rest trimmed; an empty rest, "[DONE]"
//     and text that is not JSON are skipped (the answer ends with the body,
//     not with "[DONE]");
//   - a member "error" (not null) is the server's report of a broken answer:
//     the reader keeps its message and takes no further line;
//   - "timings" (prompt_n, predicted_n, predicted_per_second) and then
//     "usage" (prompt_tokens, completion_tokens) set the figures, whatever
//     the line's choices hold (llama-server reports the counts only in a
//     finish chunk's timings or in a last chunk without choices);
//   - of the first choice: a non-empty "finish_reason", a non-empty
//     "delta.content" (handed to the sink), "delta.tool_calls".
class ChatStreamReader {
public:
    using ChunkSink = std::function<void(std::string_view delta)>;

    explicit ChatStreamReader(ChunkSink on_chunk) : on_chunk_(std::move(on_chunk)) {}

    // Handles every line `piece` completes. False once an error line came.
    bool feed(std::string_view piece);

    const StreamTally& tally() const { return tally_; }
    // The message of the server's error line: error.message when it is a
    // string, else the error value itself (a string as it is, anything else
    // as JSON text).
    const std::optional<std::string>& server_error() const { return server_error_; }

private:
    void handle_line(std::string_view bytes);

    ChunkSink on_chunk_;
    std::string pending_;  // the bytes after the last line feed
    StreamTally tally_;
    std::optional<std::string> server_error_;
};

// The payload of "chat:done".
struct ChatDone {
    std::uint64_t request_id = 0;
    std::string_view outcome;  // "done", "stop" or "error"
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<float> tok_s;
    bool truncated = false;
    std::optional<std::string> error;
    std::optional<nlohmann::json> tool_calls;
};

// {"request_id", "outcome", "prompt_tokens", "completion_tokens", "tok_s",
//  "truncated", "error", "tool_calls"} in this order; absent values as null,
// tok_s in the shortest form that reads back as the same float.
std::string chat_done_json(const ChatDone& done);

// Sends "chat:done" to every window.
void emit_chat_done(AppContext& app, const ChatDone& done);

// How an answered turn ended without an error.
struct StreamEnd {
    bool stopped = false;  // "stop"; else "done"
    TurnFigures figures;
};

// One turn's request and its answer. POSTs `body` to `url` with `client` and
// reads the answer as described above, with the request id `request_id`:
//   - no answer came: "запрос к модели не ушёл: <cause>", no event;
//   - a status outside 200..299: "chat:done" with outcome "error", error
//     "модель ответила <status>: <preview of the body>" and no figures;
//     the error "модель ответила <status>" ("503 Service Unavailable");
//   - `stopped` is asked once an accepted head has come and after each
//     handled piece (so a silent server delays the stop); when it answers
//     true: "chat:done" with outcome "stop", and the transfer is dropped;
//   - the body broke off, or the server sent an error line: "chat:done" with
//     outcome "error" and the figures so far; the error "поток прервался:
//     <the client's or the server's message>";
//   - the body ended: "chat:done" with outcome "done", truncated when the
//     finish reason was "length".
Result<StreamEnd> read_chat_stream(AppContext& app, const net::HttpClient& client, std::string_view url,
                                   const std::vector<net::Header>& headers, std::string_view body,
                                   std::uint64_t request_id, const std::function<bool()>& stopped);

}  // namespace kelno::chat
