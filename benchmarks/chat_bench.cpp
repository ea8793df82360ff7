// How fast a streamed chat answer reaches Kelno's event sink, against the
// same server read directly:
//   (a) a minimal SSE reader: one POST, lines split and parsed, each
//       non-empty content delta counted;
//   (b) Kelno's chat turn (the `chat` command's own code) with the events
//       counted by a sink.
// Both runs take turns on one server so that they see the same machine
// state; each figure is the median of the runs.
//
//   chat_bench [--tokens N] [--rate TOKENS_PER_SECOND] [--runs K]
//
// The server is the fake llama-server built beside this program (at full
// speed unless --rate), or a real one: KELNO_LLAMA_SERVER=/path/to/llama-server
// KELNO_BENCH_MODEL=/path/to/model.gguf.

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "chat/turn.hpp"
#include "core/events.hpp"
#include "core/session.hpp"
#include "engine/model_start.hpp"
#include "engine/sidecar.hpp"
#include "engine/stop.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::uint32_t tokens = 4096;
    double rate = 0;  // tokens per second of the fake; 0: as fast as it can
    int runs = 15;
};

// What one reading of an answer saw.
struct Run {
    // Counts only non-empty content deltas in (a) and `chat:chunk` events in (b); main compares
    // the two counts to find lost events.
    std::size_t deltas = 0;
    double first_ms = 0;  // from the request to the first content delta
    double last_ms = 0;   // from the request to the last one
    // In (a) this is whether curl finished the transfer; in (b) whether `chat:done` arrived and
    // the turn returned no error.
    bool ok = false;

    // The rate is measured from the request to the last delta, so the wait for the first token
    // counts against it: 4096 deltas with last_ms 2048 give 2000 tokens/s. With no delta last_ms
    // stays 0, and this returns 0 instead of dividing by zero.
    double tokens_per_second() const { return last_ms > 0 ? deltas * 1000.0 / last_ms : 0; }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's vector unchanged. An even count
// averages the two middle values: {1, 3, 5, 7} gives (3 + 5) / 2 = 4. An empty vector gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- (a) the minimal reader ---------------------------------------------------

struct SseReader {
    // Set by read_directly just before the request goes out, so every delta time includes
    // connecting and sending.
    Clock::time_point start;
    // Holds the bytes after the last newline, so a line split across two curl callbacks is
    // completed on the next call.
    std::string pending;
    Run run;

    // Only "data:" lines count; blank separators and other lines are dropped. Parsing runs with
    // exceptions off, so a payload that is not JSON gives a discarded value that fails is_object
    // and is skipped.
    void line(std::string_view text) {
        if (!text.starts_with("data:")) return;
        // Strips the five characters of "data:"; a following space stays and the JSON parser skips
        // it.
        text.remove_prefix(5);
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object()) return;
        const auto choices = json.find("choices");
        // A chunk with an empty or missing choices array, such as the usage chunk that
        // include_usage asks for, is not counted.
        if (choices == json.end() || !choices->is_array() || choices->empty()) return;
        // `value` returns a temporary (an empty object when "delta" is absent); binding it to a
        // const reference keeps it alive for the rest of the call.
        const auto& delta = (*choices)[0].value("delta", nlohmann::json::object());
        const auto content = delta.find("content");
        if (content == delta.end() || !content->is_string() || content->get_ref<const std::string&>().empty())
            return;
        const double at = ms_since(start);
        // The post-increment tests the old count, so only the first counted delta sets first_ms.
        if (run.deltas++ == 0) run.first_ms = at;
        run.last_ms = at;
    }

    // libcurl write callback. Returning size * count tells curl that every byte was taken; any
    // other value would make curl abort the transfer.
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto& r = *static_cast<SseReader*>(self);
        r.pending.append(data, size * count);
        std::size_t from = 0;
        // Each '\n' ends one line, and `from` moves past it. A '\r' left by CRLF stays at the end
        // of the text, and JSON parsing treats it as whitespace.
        for (std::size_t nl; (nl = r.pending.find('\n', from)) != std::string::npos; from = nl + 1) {
            r.line(std::string_view(r.pending).substr(from, nl - from));
        }
        // Drops the consumed lines and keeps only the unfinished tail.
        r.pending.erase(0, from);
        return size * count;
    }
};

// Sends the same conversation and max_tokens that read_through_kelno sends, so both readers should
// see the same number of deltas.
Run read_directly(std::uint16_t port, const std::string& key, std::uint32_t tokens) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    const std::string body =
        nlohmann::json{
            {"messages", {{{"role", "user"}, {"content", "Расскажи длинную историю."}}}},
            {"max_tokens", tokens},
            {"stream", true},
            {"stream_options", {{"include_usage", true}}},
        }
            .dump();
    const std::string auth = "Authorization: Bearer " + key;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, auth.c_str());
    CURL* h = curl_easy_init();
    SseReader reader;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl skip every proxy, including those set in environment
    // variables, so the request goes straight to loopback.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Setting POSTFIELDS makes the request a POST. libcurl does not copy the body, so `body` must
    // outlive curl_easy_perform, which it does as a local.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &SseReader::on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reader);
    // Taken right before the blocking perform call, so first_ms covers the whole round trip.
    reader.start = Clock::now();
    reader.run.ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    return reader.run;
}

// ---- (b) through Kelno's chat turn --------------------------------------------

class CountingSink final : public kelno::EventSink {
public:
    // Must be called before each turn. It resets the counts, the start time and done_, so nothing
    // from the previous turn carries over.
    void begin() {
        std::lock_guard lock(mu_);
        start_ = Clock::now();
        run_ = Run{};
        done_ = false;
    }
    void emit(std::string_view event, std::string, std::optional<std::string>) override {
        // The time is read before taking the lock, so waiting for the lock does not inflate the
        // measurement.
        const double at = ms_since(start_);
        std::lock_guard lock(mu_);
        // A `chat:chunk` event counts like a content delta in (a); events of other names are
        // ignored.
        if (event == "chat:chunk") {
            if (run_.deltas++ == 0) run_.first_ms = at;
            run_.last_ms = at;
        } else if (event == "chat:done") {
            done_ = true;
        }
    }
    Run result() {
        std::lock_guard lock(mu_);
        Run r = run_;
        // ok reflects only whether `chat:done` was seen.
        r.ok = done_;
        return r;
    }

private:
    std::mutex mu_;
    Clock::time_point start_;
    Run run_;
    bool done_ = false;
};

// The counts are read once stream_chat has returned. A failed turn is marked not ok even if
// `chat:done` arrived.
Run read_through_kelno(kelno::App& app, CountingSink& sink, std::uint32_t tokens) {
    kelno::chat::TurnRequest request;
    // The same user text as read_directly, so the two readers request matching conversations.
    request.messages.push_back({"user", "Расскажи длинную историю.", {}});
    request.max_tokens = tokens;
    sink.begin();
    const auto answer = kelno::chat::stream_chat(app, std::move(request));
    Run r = sink.result();
    if (!answer) {
        std::fprintf(stderr, "chat turn failed: %s\n", answer.error().c_str());
        r.ok = false;
    }
    return r;
}

// ---- set-up ---------------------------------------------------------------------

void write(const fs::path& path, std::string_view text) {
    // Creates the missing parent folders first; otherwise the stream could not open the file.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Flags come in name/value pairs. A flag with no value, or an unknown name, gives nullopt and main
// prints the usage. A non-numeric token count parses as 0 and is rejected below. Runs are clamped
// to at least 1.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        if (arg == "--tokens")
            o.tokens = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (arg == "--rate")
            o.rate = std::strtod(value, nullptr);
        else if (arg == "--runs")
            o.runs = std::max(1, std::atoi(value));
        else
            return std::nullopt;
    }
    if (o.tokens == 0) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: chat_bench [--tokens N] [--rate TOKENS_PER_SECOND] [--runs K]\n");
        return 2;
    }
    const char* real_server = std::getenv("KELNO_LLAMA_SERVER");
    const char* real_model = std::getenv("KELNO_BENCH_MODEL");
    // Both variables must be set, or neither; one alone is an error.
    if ((real_server != nullptr) != (real_model != nullptr)) {
        std::fprintf(stderr, "KELNO_LLAMA_SERVER and KELNO_BENCH_MODEL go together\n");
        return 2;
    }
    // Resolves this program's own path so the fake server beside it can be found.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path server =
        real_server ? fs::absolute(real_server) : self.parent_path() / "fake_llama_server";

    // A data root, tools folder and models folder of this run's own.
    char pattern[] = "/tmp/kelno-chat-bench-XXXXXX";
    // mkdtemp overwrites the XXXXXX in `pattern`, so afterwards `pattern` holds the new folder's
    // name.
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    fs::create_directories(dir / "tools" / "llama");
    // The chosen server is linked in as tools/llama/llama-server, under the folder KELNO_BIN_DIR
    // names below.
    fs::create_symlink(server, dir / "tools" / "llama" / "llama-server");
    fs::create_directories(dir / "models");
    if (real_model) {
        fs::create_symlink(fs::absolute(real_model), dir / "models" / "bench.gguf");
    } else {
        // A GGUF version 3 header with zero tensors and zero metadata entries. The explicit length
        // of 8 keeps the embedded zero bytes that a C string would cut off.
        write(dir / "models" / "bench.gguf", std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0'));
    }
    std::string profiles;
    // Every tier gets the same single recipe, so bench.gguf is chosen whichever tier applies. The
    // context is at least 16384 or twice the tokens: --tokens 10000 gives 20000.
    for (const char* tier : {"T1", "T2", "T3", "T4", "T5"}) {
        if (!profiles.empty()) profiles += ",";
        profiles += std::string("\"") + tier + "\":{\"tier\":\"" + tier +
                    "\",\"llm\":\"x\",\"recipes\":[{\"name\":\"Bench\",\"file\":\"bench.gguf\","
                    "\"kv_cache\":\"f16\",\"context\":" +
                    std::to_string(std::max<std::uint32_t>(16384, options->tokens * 2)) +
                    ",\"verified\":false}]}";
    }
    write(
        dir / "appdata" / "Kelno" / "recipes.json",
        R"({"llama_cpp":{"repo":"r","release":"b1","asset_windows":"w","asset_cudart":"c","license":"MIT"},)"
        R"("profiles":{)" +
            profiles + "}}");
    ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
    ::setenv("KELNO_BIN_DIR", (dir / "tools").c_str(), 1);
    ::setenv("KELNO_MODELS_DIR", (dir / "models").c_str(), 1);
    // Set before the server starts, so the fake server, as a child process, inherits it. Without
    // --rate the variable is not set and the fake runs at full speed.
    if (options->rate > 0) ::setenv("FAKE_LLAMA_TOKENS_PER_SECOND", std::to_string(options->rate).c_str(), 1);
    // Must come before any curl easy handle is created.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Stays 1 unless a full result table was printed.
    int status = 1;
    {
        kelno::App app;
        CountingSink sink;
        app.events = &sink;
        // A machine without a GPU (the same figures on every machine).
        fs::create_directories(dir / "machine");
        // An empty folder for the system roots and a nonexistent nvidia-smi path make hardware
        // detection find no GPU.
        app.states.profile.sources.sys_root = dir / "machine";
        app.states.profile.sources.proc_root = dir / "machine";
        app.states.profile.sources.nvidia_smi = dir / "machine" / "no-nvidia-smi";
        // No login and no name: the turn sends the same conversation as (a).
        const kelno::IssuedSession issued{kelno::UserId{"bench"}, kelno::Login{""}, "",
                                          kelno::SessionToken{"bench-token"}, false};
        auto scope = app.sessions().begin(issued, false);
        // The model starts only inside a valid session; otherwise the session error becomes the
        // start error.
        auto started = scope ? kelno::engine::spawn_model_start(app)
                             : kelno::Result<kelno::engine::ModelStatus>(kelno::fail(scope.error()));
        const auto endpoint = kelno::engine::sidecar_endpoint(app.states.sidecar);
        if (!started || !endpoint) {
            std::fprintf(stderr, "the server did not start: %s\n",
                         started ? "no endpoint" : started.error().c_str());
        } else {
            std::vector<double> a_tps, b_tps, a_first, b_first;
            bool lost = false;
            // One warm-up of each, then the measured runs, taking turns.
            for (int i = -1; i < options->runs; ++i) {
                const Run a = read_directly(endpoint->port, endpoint->api_key, options->tokens);
                const Run b = read_through_kelno(app, sink, options->tokens);
                // A failed run stops the loop. If it fails during the warm-up, nothing is printed
                // and the exit status stays 1.
                if (!a.ok || !b.ok) {
                    std::fprintf(stderr, "run %d failed (direct %s, Kelno %s)\n", i, a.ok ? "ok" : "failed",
                                 b.ok ? "ok" : "failed");
                    lost = true;
                    break;
                }
                // A count mismatch does not stop the runs, but it marks events as lost, which
                // makes the exit status 1.
                if (a.deltas != b.deltas) {
                    std::fprintf(stderr, "run %d: %zu deltas read directly, %zu events from Kelno\n", i,
                                 a.deltas, b.deltas);
                    lost = true;
                }
                // The warm-up is still checked above, but its figures are not kept.
                if (i < 0) continue;
                a_tps.push_back(a.tokens_per_second());
                b_tps.push_back(b.tokens_per_second());
                a_first.push_back(a.first_ms);
                b_first.push_back(b.first_ms);
            }
            if (!a_tps.empty()) {
                const double a = median(a_tps), b = median(b_tps);
                char pace[64] = "full speed";
                if (options->rate > 0) std::snprintf(pace, sizeof pace, "%g tokens/s", options->rate);
                std::printf("chat stream: %u tokens, %s, %s, median of %zu runs\n", options->tokens,
                            real_server ? "real llama-server" : "fake llama-server", pace, a_tps.size());
                std::printf("  %-26s %12s %16s\n", "", "tokens/s", "first token, ms");
                std::printf("  %-26s %12.0f %16.2f\n", "(a) direct SSE reader", a, median(a_first));
                std::printf("  %-26s %12.0f %16.2f\n", "(b) Kelno chat turn", b, median(b_first));
                std::printf(
                    "  (b)/(a) = %.3f   time to first token added by Kelno: %.2f ms   events lost: %s\n",
                    a > 0 ? b / a : 0.0, median(b_first) - median(a_first), lost ? "yes" : "none");
                status = lost ? 1 : 0;
            }
        }
        // Ends the session only when one was begun, and ignores the result; the sidecar is stopped
        // before App goes out of scope.
        if (scope) (void)app.sessions().end(kelno::SessionToken{"bench-token"});
        kelno::engine::stop_sidecar(app.states.sidecar);
    }
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing.
    fs::remove_all(dir, ec);
    return status;
}
