/*
 * Turns the server-sent-events body of a streamed chat completion into events and a result.
 * ChatStreamReader::feed cuts arriving pieces into lines and hands each one to handle_line.
 * handle_line parses the JSON after "data:", updates the tally, passes answer text to the sink and
 * keeps any server error. read_chat_stream connects one reader to the callbacks of
 * HttpClient::post_streamed: on_head records the status and may stop at once, and on_data either
 * keeps a refused body or feeds the reader. After the transfer it picks one outcome and emits
 * "chat:done" with it.
 */
#include "chat/stream.hpp"

#include "agent/chat_support.hpp"
#include "core/app_context.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "net/probe.hpp"

namespace kelno::chat {
namespace {

using json::Kind;
using json::Node;

// Bytes kept of a refused request's body: more than the preview's 400
// characters can take.
constexpr std::size_t kRefusalKept = 8192;

// A non-negative whole number as a count: its low 32 bits.
std::optional<std::uint32_t> count_of(const Node* n) {
    // Only an unsigned whole number counts, so a negative, fractional or string value leaves the
    // tally as it was; 4294967301 becomes 5.
    if (n == nullptr || n->kind != Kind::Unsigned) return std::nullopt;
    return static_cast<std::uint32_t>(n->uint & 0xFFFF'FFFFU);
}

// Takes any numeric kind, so 12, -3 and 41.5 all become floats; null, strings and objects give
// nullopt.
std::optional<float> speed_of(const Node* n) {
    if (n == nullptr) return std::nullopt;
    switch (n->kind) {
        case Kind::Unsigned: return static_cast<float>(n->uint);
        case Kind::Signed: return static_cast<float>(n->sint);
        case Kind::Float: return static_cast<float>(n->real);
        default: return std::nullopt;
    }
}

// Returns null for a missing or non-object argument, so calls nest without a kind check at each
// level.
const Node* member(const Node* object, std::string_view key) {
    return object != nullptr && object->kind == Kind::Object ? object->find(key) : nullptr;
}

const std::string* text_of(const Node* n) {
    return n != nullptr && n->kind == Kind::String ? &n->str : nullptr;
}

// A message that is not a string falls through to the next case; an error such as {"code":500}
// comes back as its JSON text.
std::string error_message(const Node& error) {
    if (const std::string* message = text_of(member(&error, "message"))) return *message;
    if (error.kind == Kind::String) return error.str;
    json::Writer w;
    w.raw(json::to_nlohmann(error));
    return w.take();
}

// Leaves truncated and error at their defaults; each caller sets them when its outcome needs them.
ChatDone figures_done(std::uint64_t request_id, std::string_view outcome, const StreamTally& tally) {
    ChatDone done;
    done.request_id = request_id;
    done.outcome = outcome;
    done.prompt_tokens = tally.prompt_tokens;
    done.completion_tokens = tally.completion_tokens;
    done.tok_s = tally.tok_s;
    done.tool_calls = tally.tool_calls;
    return done;
}

}  // namespace

// When nothing is pending, a complete line is handled straight from the piece without being
// copied; only a line split across pieces goes through pending_.
bool ChatStreamReader::feed(std::string_view piece) {
    // Once an error line has come, later pieces are ignored, including any bytes already pending.
    if (server_error_) return false;
    std::size_t at = 0;
    while (at < piece.size()) {
        const std::size_t feed = piece.find('\n', at);
        if (feed == std::string_view::npos) {
            pending_.append(piece.substr(at));
            break;
        }
        if (pending_.empty()) {
            handle_line(piece.substr(at, feed - at));
        } else {
            pending_.append(piece.substr(at, feed - at));
            // A moved-from string has a valid but unspecified value, so the clear makes sure the
            // next partial line starts empty.
            const std::string line = std::move(pending_);
            pending_.clear();
            handle_line(line);
        }
        at = feed + 1;
        // Checked after every line, so the lines that follow an error line in the same piece are
        // not handled.
        if (server_error_) return false;
    }
    return true;
}

void ChatStreamReader::handle_line(std::string_view bytes) {
    const std::string decoded = utf8::lossy(bytes);
    const std::string_view line = utf8::trim(decoded);
    if (!line.starts_with("data:")) return;
    // Skips the five characters of "data:", so both "data: {...}" and "data:{...}" are read.
    const std::string_view rest = utf8::trim(line.substr(5));
    if (rest.empty() || rest == "[DONE]") return;
    auto parsed = json::parse(rest);
    if (!parsed || parsed->kind != Kind::Object) return;
    const Node& data = *parsed;

    // The error is checked before the figures, so the timings or usage on an error line are not
    // taken.
    if (const Node* error = data.find("error"); error != nullptr && error->kind != Kind::Null) {
        server_error_ = error_message(*error);
        return;
    }
    if (const Node* timings = member(&data, "timings")) {
        if (auto n = count_of(member(timings, "prompt_n"))) tally_.prompt_tokens = n;
        if (auto n = count_of(member(timings, "predicted_n"))) tally_.completion_tokens = n;
        if (auto speed = speed_of(member(timings, "predicted_per_second"))) tally_.tok_s = speed;
    }
    // Usage is read after timings, so when one line carries both, the usage counts win.
    if (const Node* usage = member(&data, "usage")) {
        if (auto n = count_of(member(usage, "prompt_tokens"))) tally_.prompt_tokens = n;
        if (auto n = count_of(member(usage, "completion_tokens"))) tally_.completion_tokens = n;
    }

    const Node* choices = data.find("choices");
    if (choices == nullptr || choices->kind != Kind::Array || choices->items.empty()) return;
    const Node& first = choices->items.front();
    if (const std::string* reason = text_of(member(&first, "finish_reason")); reason && !reason->empty()) {
        tally_.finish_reason = *reason;
    }
    const Node* delta = member(&first, "delta");
    if (delta == nullptr) return;
    if (const std::string* content = text_of(member(delta, "content")); content && !content->empty()) {
        on_chunk_(*content);
    }
    // The first tool_calls value is stored as it is, and each later one is merged into it with
    // agent::merge_tool_call_deltas.
    if (const Node* calls = member(delta, "tool_calls"); calls != nullptr && calls->kind != Kind::Null) {
        nlohmann::json value = json::to_nlohmann(*calls);
        tally_.tool_calls = tally_.tool_calls
                                ? agent::merge_tool_call_deltas(std::move(*tally_.tool_calls), value)
                                : std::move(value);
    }
}

std::string chat_done_json(const ChatDone& d) {
    json::Writer w;
    w.begin_object()
        .member("request_id", d.request_id)
        .member("outcome", d.outcome)
        .member("prompt_tokens", d.prompt_tokens)
        .member("completion_tokens", d.completion_tokens)
        .member("tok_s", d.tok_s)
        .member("truncated", d.truncated)
        .member("error", d.error);
    // tool_calls already holds JSON, so it is written raw and not as a string.
    w.key("tool_calls");
    if (d.tool_calls)
        w.raw(*d.tool_calls);
    else
        w.null();
    w.end_object();
    return w.take();
}

void emit_chat_done(AppContext& app, const ChatDone& done) { app.emit("chat:done", chat_done_json(done)); }

Result<StreamEnd> read_chat_stream(AppContext& app, const net::HttpClient& client, std::string_view url,
                                   const std::vector<net::Header>& headers, std::string_view body,
                                   std::uint64_t request_id, const std::function<bool()>& stopped) {
    // status stays 0 until a head arrives, and accepted() is false for 0.
    bool answered = false;
    int status = 0;
    std::string refusal;  // the body of a refused request
    bool stop_seen = false;
    ChatStreamReader reader(
        [&](std::string_view delta) { agent::emit_stream_chunk(app, "chat:chunk", request_id, delta); });
    const auto accepted = [&] { return status >= 200 && status <= 299; };

    const std::function<bool(const net::ResponseHead&)> on_head = [&](const net::ResponseHead& head) {
        answered = true;
        status = head.status;
        // Only an accepted head checks for a stop, so a refused answer still has its body read for
        // the preview.
        if (accepted() && stopped()) {
            stop_seen = true;
            return false;
        }
        return true;
    };
    const std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
        if (!accepted()) {
            // Enough of a refused body for its preview, however long it is.
            if (refusal.size() < kRefusalKept) refusal.append(piece.substr(0, kRefusalKept - refusal.size()));
            return true;
        }
        // Returning false aborts the transfer once the server has sent an error line.
        if (!reader.feed(piece)) return false;
        if (stopped()) {
            stop_seen = true;
            return false;
        }
        return true;
    };
    const auto sent = client.post_streamed(url, headers, body, on_head, on_data);

    // The request failed before any head arrived, so no "chat:done" is emitted.
    if (!sent && !answered) return fail("запрос к модели не ушёл: " + sent.error());
    // The request succeeded without the head callback firing, so the status comes from the result.
    if (!answered) status = sent->status;  // a head the library ended without a blank line
    if (!accepted()) {
        // If the transfer failed after a refused head, the partial body is dropped and the preview
        // is built from an empty string.
        if (!sent) refusal.clear();  // a body that could not be read counts as empty
        const std::string refused = "модель ответила " + net::status_text(status);
        ChatDone done;
        done.request_id = request_id;
        done.outcome = "error";
        done.error = refused + ": " + agent::preview_text(utf8::lossy(refusal));
        emit_chat_done(app, done);
        return fail(refused);
    }
    const StreamTally& tally = reader.tally();
    // A stop is checked before errors, so a turn the user stopped reports "stop" however the
    // transfer ended.
    if (stop_seen) {
        emit_chat_done(app, figures_done(request_id, "stop", tally));
        return StreamEnd{true, {}};
    }
    // The server's own message is preferred over the client's transfer error.
    if (reader.server_error() || !sent) {
        std::string broken =
            "поток прервался: " + (reader.server_error() ? *reader.server_error() : sent.error());
        ChatDone done = figures_done(request_id, "error", tally);
        done.error = broken;
        emit_chat_done(app, done);
        return fail(std::move(broken));
    }
    ChatDone done = figures_done(request_id, "done", tally);
    // An absent finish reason compares unequal to "length", so truncated stays false.
    done.truncated = tally.finish_reason == "length";
    emit_chat_done(app, done);
    return StreamEnd{false, TurnFigures{tally.prompt_tokens, tally.completion_tokens, tally.tok_s}};
}

}  // namespace kelno::chat
