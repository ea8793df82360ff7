// The fake llama-server must fail and succeed where the real build does, or
// the model-server tests that run against it prove nothing.

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/fake_llama.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// This is the 503 body for a model still loading. Tests compare it byte for byte.
constexpr const char* kLoading =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
// This is the 401 body for a missing or wrong key, compared byte for byte.
constexpr const char* kBadKey =
    R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";
// A non-streamed request for a single token, used wherever only the status or the fact of an
// answer matters.
constexpr const char* kPing =
    R"({"messages":[{"role":"user","content":"ping"}],"max_tokens":1,"stream":false})";

// Each test gets a fresh temp folder holding a valid GGUF file and notes.gguf, which has a model's
// name but not its magic.
class FakeLlamaServer : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means make_temp_dir failed, and nothing else in the test can work without
        // the folder.
        ASSERT_FALSE(dir_.empty());
        model_ = (dir_ / "tiny.gguf").string();
        write_gguf(model_);
        write_file(dir_ / "notes.gguf", "these are notes, not a model");
        // A port of 0 means free_port could not bind.
        port_ = free_port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The launch Kelno makes, with `extra` appended.
    std::vector<std::string> launch(std::vector<std::string> extra = {}) const {
        // Model and address always come first, then any extra flags. port_ is read at call time,
        // so tests that start several fakes set port_ before each launch and client() follows it.
        std::vector<std::string> args{"-m", model_, "--host", "127.0.0.1", "--port", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    httplib::Client client() const {
        // The 10-second read timeout covers the slow cases, such as paced streams, without hanging
        // forever.
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }

    std::filesystem::path dir_ = make_temp_dir("kelno-fake-llama");
    std::string model_;
    int port_ = 0;
};

// The first line the real server's refusals are known by: an "error..." line
// or a log line of level E.
std::string first_error(const std::vector<std::string>& lines) {
    // A line counts as an error when it starts with "error" or carries the " E " level marker. An
    // empty result means no line matched, which is what a run that keeps listening must give.
    for (const auto& line : lines)
        if (line.rfind("error", 0) == 0 || line.find(" E ") != std::string::npos) return line;
    return "";
}

// The events of an SSE body; every one must be followed by a blank line.
std::vector<std::string> events(const std::string& body) {
    // The body is cut at each blank line. "data: a\n\ndata: [DONE]\n\n" gives two events, while
    // trailing text without a blank line fails the test and is dropped.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find("\n\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "an event without the blank line after it: " << body.substr(at);
            break;
        }
        out.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Only lines ending in '\n' are returned, so "a\nb" gives {"a"}. Each request-log line therefore
// counts only once it is complete.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
        out.push_back(text.substr(at, end - at));
    return out;
}

Json event_json(const std::string& event) {
    // The event must start with "data: ". The 6 characters of that prefix are skipped, and the
    // rest must be JSON or parse throws.
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    return Json::parse(event.substr(6));
}

// The argument lists tried on the real server (after -m and the address),
// with what it did.
TEST_F(FakeLlamaServer, LaunchesEndAsTheRealServerDid) {
    // These are eleven arguments shared by most cases; with() appends a case's own flags after
    // them.
    const std::vector<std::string> kRows1to11 = {"-ngl", "99",   "-c",      "32768",       "-ctk", "q8_0",
                                                 "-ctv", "q8_0", "--jinja", "--reasoning", "off"};
    const auto with = [&](std::vector<std::string> extra) {
        auto args = kRows1to11;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        // When an exit code is given, the fake must end with it on its own. Otherwise it must
        // reach the listening line.
        std::optional<int> exit;  // none: the server starts and listens
        std::string first_error;  // what the first error line holds
        std::vector<std::string> present, absent;
    };
    // Order matters in the failing cases. --log-jsonl is rejected even before empty cache types,
    // and -fa off with a q8_0 V cache fails while loading rather than while parsing arguments.
    // Without -fa, a quantized V cache logs that flash_attn is enabled, while an f16 cache leaves
    // it at auto.
    const std::vector<Case> cases = {
        {"with --log-jsonl",
         with({"--log-jsonl", "-lv", "4"}),
         1,
         "error: invalid argument: --log-jsonl",
         {"warning: no usable GPU found, --gpu-layers option will be ignored"},
         {}},
        {"empty cache types",
         {"-ngl", "99", "-c", "32768", "--jinja", "--reasoning", "off", "-lv", "4", "-ctk", "", "-ctv", ""},
         1,
         "error while handling argument \"-ctk\": Unsupported cache type: ",
         {"to show complete usage, run with -h"},
         {}},
        {"--log-jsonl before empty cache types",
         {"-ngl", "99", "--log-jsonl", "-ctk", "", "-ctv", ""},
         1,
         "error: invalid argument: --log-jsonl",
         {},
         {}},
        {"-fa off with a quantized V cache",
         with({"-lv", "4", "-fa", "off"}),
         1,
         "E common_fit_params: encountered an error while trying to fit params to free device memory",
         {"E llama_init_from_model: quantized V cache requires flash_attn to be enabled",
          "E srv  llama_server: exiting due to model loading error"},
         {"model loaded"}},
        {"an unknown device",
         with({"--device", "Vulkan1"}),
         1,
         "error while handling argument \"--device\": invalid device: Vulkan1",
         {},
         {}},
        {"a flag value missing",
         with({"-lv"}),
         1,
         "error while handling argument \"-lv\": expected value for argument",
         {},
         {}},
        {"default verbosity",
         {"--jinja"},
         std::nullopt,
         "",
         {"W srv  llama_server: CORS is set to allow all origins ('*') and no API key is set",
          "I srv    load_model: loading model '", "verbosity = 3"},
         {"n_layer", "CPU_Mapped model buffer size =", "warning:"}},
        {"rows 1 to 11 without --log-jsonl",
         with({"-lv", "4"}),
         std::nullopt,
         "",
         {"print_info: n_layer               = 2", "CPU_Mapped model buffer size =",
          "I llama_init_from_model: enabling flash_attn since it is required for quantized V cache",
          "llama_context: flash_attn            = enabled",
          "warning: consult docs/build.md for compilation instructions"},
         {"offloaded ", "CUDA0 model buffer size ="}},
        {"-t 6 -tb 12",
         with({"-lv", "4", "-t", "6", "-tb", "12"}),
         std::nullopt,
         "",
         {"n_threads = 6 (n_threads_batch = 12)"},
         {}},
        {"-b 512 -ub 256",
         with({"-lv", "4", "-b", "512", "-ub", "256"}),
         std::nullopt,
         "",
         {"n_ubatch              = 256"},
         {}},
        {"-fa on",
         with({"-lv", "4", "-fa", "on"}),
         std::nullopt,
         "",
         {"flash_attn            = enabled"},
         {"enabling flash_attn"}},
        {"-fa off with an f16 cache",
         {"-ngl", "99", "-c", "32768", "--jinja", "--reasoning", "off", "-lv", "4", "-ctk", "f16", "-ctv",
          "f16", "-fa", "off"},
         std::nullopt,
         "",
         {"flash_attn            = disabled"},
         {}},
        {"an f16 cache without -fa",
         {"-lv", "4"},
         std::nullopt,
         "",
         {"flash_attn            = auto"},
         {"enabling"}},
        {"--n-cpu-moe 2", with({"-lv", "4", "--n-cpu-moe", "2"}), std::nullopt, "", {}, {}},
        {"--no-webui", with({"-lv", "4", "--no-webui"}), std::nullopt, "", {}, {}},
        {"-ngl 0 and --device none",
         {"-ngl", "0", "-c", "32768", "--jinja", "--device", "none"},
         std::nullopt,
         "",
         {},
         {}},
        {"all launch settings together",
         with({"-lv", "4", "-t", "6", "-tb", "12", "--n-cpu-moe", "2", "-b", "512", "-ub", "256", "-fa",
               "on"}),
         std::nullopt,
         "",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh port for each launch means a case never depends on the previous fake's port.
        port_ = free_port();
        FakeLlama fake(launch(c.extra));
        if (c.exit) {
            // exit_code waits up to five seconds, and ending later counts as not ending.
            EXPECT_EQ(fake.exit_code(), c.exit);
            EXPECT_NE(first_error(fake.lines()).find(c.first_error), std::string::npos)
                << first_error(fake.lines());
        } else {
            // The listening line must name this case's port. SIGTERM must then give exit code 0
            // and leave no error line.
            ASSERT_TRUE(fake.wait_for_line("srv  llama_server: listening on http://127.0.0.1:" +
                                           std::to_string(port_)));
            EXPECT_EQ(client().Get("/health")->status, 200);
            EXPECT_EQ(fake.terminate(), 0);
            EXPECT_EQ(first_error(fake.lines()), "");
        }
        // Present and absent texts are checked across every log line collected by then.
        for (const auto& text : c.present) EXPECT_TRUE(fake.line_index(text)) << "missing: " << text;
        for (const auto& text : c.absent) EXPECT_FALSE(fake.line_index(text)) << "unexpected: " << text;
        // Log lines go to stderr only; stdout stays empty for every launch.
        EXPECT_EQ(fake.stdout_text(), "");
    }
}

TEST_F(FakeLlamaServer, AModelThatIsNoGgufFileFailsTheLoad) {
    struct Case {
        std::string model, first_error;
    };
    const std::vector<Case> cases = {
        {(dir_ / "absent.gguf").string(), "E gguf_init_from_file: failed to open GGUF file '"},
        {(dir_ / "notes.gguf").string(),
         "E gguf_init_from_file_impl: invalid magic characters: 'thes', expected 'GGUF'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // --host is left out here, since loading fails before any address would be used.
        FakeLlama fake({"-m", c.model, "--port", std::to_string(port_)});
        EXPECT_EQ(fake.exit_code(), 1);
        EXPECT_NE(first_error(fake.lines()).find(c.first_error), std::string::npos)
            << first_error(fake.lines());
        ASSERT_FALSE(fake.lines().empty());
        // The exiting line must be the last one logged, after the load error.
        EXPECT_NE(fake.lines().back().find("E srv  llama_server: exiting due to model loading error"),
                  std::string::npos);
    }
}

TEST_F(FakeLlamaServer, AnswersLoadingModelUntilTheModelIsLoaded) {
    {
        // With the load held back forever, the server listens but answers every request with 503
        // until it is killed.
        FakeLlama fake(launch(), {{"FAKE_LLAMA_NEVER_LOADED", "1"}});
        ASSERT_TRUE(fake.wait_for_line("load_model: loading model"));
        auto c = client();
        const auto health = c.Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 503);
        EXPECT_EQ(health->body, kLoading);
        EXPECT_EQ(c.Post("/v1/chat/completions", kPing, "application/json")->status, 503);
        EXPECT_EQ(fake.terminate(), 0);
        EXPECT_FALSE(fake.line_index("model loaded"));
        // Even without a loaded model, SIGTERM ends with the cleanup line last.
        EXPECT_NE(fake.lines().back().find("I srv    operator(): operator(): cleaning up before exit..."),
                  std::string::npos);
    }
    // A 30 ms load makes the order of the log lines observable.
    FakeLlama fake(launch({"-lv", "4"}), {{"FAKE_LLAMA_LOAD_MS", "30"}});
    ASSERT_TRUE(fake.wait_for_line("listening on"));
    const auto loading = fake.line_index("load_model: loading model");
    const auto loaded = fake.line_index("I srv  llama_server: model loaded");
    const auto listening =
        fake.line_index("I srv  llama_server: listening on http://127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(loading && loaded && listening);
    // The port is bound before the model starts loading, and the listening line comes immediately
    // after the model-loaded line.
    EXPECT_LT(*fake.line_index("start: binding port"), *loading);
    EXPECT_LT(*loading, *loaded);
    EXPECT_EQ(*loaded + 1, *listening);
    auto c = client();
    EXPECT_EQ(c.Get("/health")->body, R"({"status":"ok"})");
    const auto ping = c.Post("/v1/chat/completions", kPing, "application/json");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    const auto answer = Json::parse(ping->body);
    // max_tokens 1 cuts the answer after one token, so finish_reason is "length".
    EXPECT_EQ(answer["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(answer["usage"]["completion_tokens"], 1);
    EXPECT_EQ(answer["object"], "chat.completion");
    EXPECT_EQ(fake.terminate(), 0);
    EXPECT_TRUE(fake.line_index("common_memory_breakdown_print: | memory breakdown [MiB]"));
}

TEST_F(FakeLlamaServer, AnApiKeyGuardsEveryEndpointButHealth) {
    // The key file has a comment line and a blank line, and only K2 is taken as a key.
    write_file(dir_ / "keys.txt", "# the keys of this server\n\nK2\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--api-key", "K1"}, "K1"},
        {{"--api-key-file", (dir_ / "keys.txt").string()}, "K2"},
    };
    for (const auto& [flags, key] : cases) {
        SCOPED_TRACE(key);
        port_ = free_port();
        FakeLlama fake(launch(flags));
        ASSERT_TRUE(fake.wait_for_line("listening on"));
        auto c = client();
        EXPECT_EQ(c.Get("/health")->status, 200);
        // The three headers tried are none, a wrong key and the right key. Only the last passes,
        // and /health answers 200 regardless of the key.
        for (const auto& auth : {std::string(), std::string("Bearer wrong"), "Bearer " + key}) {
            httplib::Headers headers;
            if (!auth.empty()) headers.emplace("Authorization", auth);
            const bool good = auth == "Bearer " + key;
            const auto post = c.Post("/v1/chat/completions", headers, kPing, "application/json");
            ASSERT_TRUE(post);
            EXPECT_EQ(post->status, good ? 200 : 401) << auth;
            if (!good) {
                EXPECT_EQ(post->body, kBadKey);
            }
            EXPECT_EQ(c.Get("/v1/models", headers)->status, good ? 200 : 401) << auth;
            EXPECT_EQ(c.Get("/props", headers)->status, good ? 200 : 401) << auth;
        }
        // The CORS warning from the no-key launch is absent once a key is set.
        EXPECT_FALSE(fake.line_index("CORS is set to allow all origins"));
    }
}

TEST_F(FakeLlamaServer, ChatAnswersHaveTheRecordedShape) {
    struct Case {
        const char* label;
        std::string request;
        std::string content, finish;
        int completion_tokens;
        bool stream, include_usage;
    };
    const std::vector<Case> cases = {
        {"streamed, cut by max_tokens",
         R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3,"stream":true})", "Hel wor", "length",
         3, true, false},
        {"streamed to its end, with usage",
         R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":10,"stream":true,"stream_options":{"include_usage":true}})",
         "Hel world!", "stop", 5, true, true},
        {"whole, to its end", R"({"messages":[{"role":"user","content":"hi"}],"stream":false})", "Hel world!",
         "stop", 5, false, false},
        {"whole, cut by max_tokens", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})",
         "Hel world", "length", 4, false, false},
    };
    // The empty token adds nothing, as a token that holds only the first
    // bytes of a character does on the real server.
    FakeLlama fake(launch(), {{"FAKE_LLAMA_ANSWER", "Hel| wor||ld|!"}});
    ASSERT_TRUE(fake.wait_for_line("listening on"));
    auto c = client();
    for (const auto& t : cases) {
        SCOPED_TRACE(t.label);
        const auto res = c.Post("/v1/chat/completions", t.request, "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        if (!t.stream) {
            const auto answer = Json::parse(res->body);
            EXPECT_EQ(answer["choices"][0]["message"]["content"], t.content);
            EXPECT_EQ(answer["choices"][0]["finish_reason"], t.finish);
            EXPECT_EQ(answer["usage"]["completion_tokens"], t.completion_tokens);
            EXPECT_EQ(answer["timings"]["predicted_n"], t.completion_tokens);
            continue;
        }
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
        const auto all = events(res->body);
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.back(), "data: [DONE]");
        const auto first = event_json(all.front());
        EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
        EXPECT_TRUE(first["choices"][0]["delta"]["content"].is_null());
        // The tail is the events after the last token. For a stream cut at 3 tokens without usage,
        // 6 events are expected: role, three tokens, finish, [DONE].
        const std::size_t tail = t.include_usage ? 3 : 2;  // finish chunk, [usage chunk,] [DONE]
        std::string content;
        int empty = 0;
        // Only token chunks are walked here: after the role chunk and before the tail.
        for (std::size_t i = 1; i + tail < all.size(); ++i) {
            const auto chunk = event_json(all[i]);
            EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null());
            content += chunk["choices"][0]["delta"]["content"].get<std::string>();
            empty += chunk["choices"][0]["delta"]["content"] == "" ? 1 : 0;
            EXPECT_FALSE(chunk.contains("usage"));
        }
        EXPECT_EQ(content, t.content);
        // Each token has exactly one chunk, the empty one included.
        EXPECT_EQ(all.size() - 1 - tail, static_cast<std::size_t>(t.completion_tokens));
        // The empty third token is reached only when at least 3 tokens are sent.
        EXPECT_EQ(empty, t.completion_tokens >= 3 ? 1 : 0);
        const auto finish = event_json(all[all.size() - tail]);
        EXPECT_EQ(finish["choices"][0]["finish_reason"], t.finish);
        EXPECT_EQ(finish["choices"][0]["delta"], Json::object());
        EXPECT_FALSE(finish.contains("usage"));
        if (!t.include_usage) {
            EXPECT_EQ(finish["timings"]["predicted_n"], t.completion_tokens);
            continue;
        }
        // With include_usage, timings move from the finish chunk to the usage chunk, and that
        // chunk has an empty choices array.
        EXPECT_FALSE(finish.contains("timings"));
        const auto usage = event_json(all[all.size() - 2]);
        EXPECT_EQ(usage["choices"], Json::array());
        EXPECT_EQ(usage["usage"]["completion_tokens"], t.completion_tokens);
        EXPECT_EQ(usage["usage"]["total_tokens"],
                  usage["usage"]["prompt_tokens"].get<int>() + t.completion_tokens);
        EXPECT_EQ(usage["timings"]["predicted_n"], t.completion_tokens);
    }
}

TEST_F(FakeLlamaServer, StreamsFailAndPaceAsScripted) {
    const std::string request =
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":20,"stream":true})";
    {
        // The stream breaks with an error event after two tokens, yet the HTTP status stays 200.
        FakeLlama fake(launch(), {{"FAKE_LLAMA_STREAM_ERROR_AFTER", "2"}});
        ASSERT_TRUE(fake.wait_for_line("listening on"));
        const auto res = client().Post("/v1/chat/completions", request, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        const auto all = events(res->body);
        ASSERT_EQ(all.size(), 4u);  // role, two tokens, the error
        const auto err = event_json(all.back());
        EXPECT_EQ(err["error"]["code"], 500);
        EXPECT_TRUE(err["error"]["message"].is_string());
    }
    {
        FakeLlama fake(launch(), {{"FAKE_LLAMA_ABRUPT_CLOSE_AFTER", "2"}});
        ASSERT_TRUE(fake.wait_for_line("listening on"));
        const auto res = client().Post("/v1/chat/completions", request, "application/json");
        // An abrupt close may fail the request or leave a truncated body. Either way no [DONE]
        // arrives.
        EXPECT_TRUE(!res || res->body.find("[DONE]") == std::string::npos);
    }
    {
        // Here the fake answers the loading 503 even after it has logged that it is listening.
        FakeLlama fake(launch(), {{"FAKE_LLAMA_ALWAYS_503", "1"}});
        ASSERT_TRUE(fake.wait_for_line("listening on"));
        EXPECT_EQ(client().Post("/v1/chat/completions", kPing, "application/json")->body, kLoading);
    }
    // 20 tokens at 400 a second take 19 pauses of 2.5 ms; 4096 unpaced tokens take no time worth naming.
    const auto timed = [&](const FakeLlama::Env& env, const std::string& body) {
        port_ = free_port();
        FakeLlama fake(launch(), env);
        EXPECT_TRUE(fake.wait_for_line("listening on"));
        const auto start = std::chrono::steady_clock::now();
        const auto res = client().Post("/v1/chat/completions", body, "application/json");
        EXPECT_TRUE(res && res->body.ends_with("data: [DONE]\n\n"));
        return std::chrono::steady_clock::now() - start;
    };
    // 19 pauses of 2.5 ms come to 47.5 ms, so 45 ms leaves some room for timer error.
    EXPECT_GE(timed({{"FAKE_LLAMA_TOKENS_PER_SECOND", "400"}}, request), 45ms);
    EXPECT_LT(timed({}, R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4096,"stream":true})"),
              3s);
}

TEST_F(FakeLlamaServer, ExitsWhenTheScriptSays) {
    struct Case {
        const char* moment;
        std::string code;
        int expected;
        bool loaded;
    };
    const std::vector<Case> cases = {
        {"loading", "4", 4, false}, {"loaded", "3", 3, true}, {"loaded", "-9", 137, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + " " + c.code);
        port_ = free_port();
        FakeLlama fake(launch(), {{"FAKE_LLAMA_EXIT_AT", c.moment},
                                  {"FAKE_LLAMA_EXIT_AFTER_MS", "20"},
                                  {"FAKE_LLAMA_EXIT_CODE", c.code}});
        EXPECT_EQ(fake.exit_code(), c.expected);
        EXPECT_EQ(fake.line_index("listening on").has_value(), c.loaded);
    }
}

TEST_F(FakeLlamaServer, ListsDevicesAndPlacesLayersOnAScriptedGpu) {
    struct Listing {
        std::string devices, stdout_text;
    };
    for (const auto& l : std::vector<Listing>{
             {"", "Available devices:\n  (none)\n"},
             {"Vulkan0=Intel(R) UHD Graphics 770;Vulkan1=NVIDIA GeForce RTX 4070",
              "Available devices:\n  Vulkan0: Intel(R) UHD Graphics 770 (8192 MiB, 7680 MiB free)\n"
              "  Vulkan1: NVIDIA GeForce RTX 4070 (8192 MiB, 7680 MiB free)\n"}}) {
        // --list-devices prints to stdout and logs nothing. An empty device script prints
        // "(none)".
        FakeLlama fake({"--list-devices"}, {{"FAKE_LLAMA_DEVICES", l.devices}});
        EXPECT_EQ(fake.exit_code(), 0);
        EXPECT_EQ(fake.stdout_text(), l.stdout_text);
        EXPECT_TRUE(fake.lines().empty());
    }
    struct Placement {
        FakeLlama::Env env;
        std::vector<std::string> flags, present, absent;
    };
    // The layer total shown is one more than n_layer. The default of 2 gives 3/3, while a scripted
    // 32 with 20 GPU layers gives 20/33. With --device none, no line mentions offloading at all.
    const std::vector<Placement> cases = {
        {{{"FAKE_LLAMA_DEVICES", "CUDA0=NVIDIA GeForce RTX 4070"}},
         {"-ngl", "99"},
         {"load_tensors: offloaded 3/3 layers to GPU",
          "load_tensors:        CUDA0 model buffer size =", "using device CUDA0 (NVIDIA GeForce RTX 4070)"},
         {"warning:"}},
        {{{"FAKE_LLAMA_DEVICES", "CUDA0=NVIDIA GeForce RTX 4070"},
          {"FAKE_LLAMA_N_LAYER", "32"},
          {"FAKE_LLAMA_GPU_LAYERS", "20"}},
         {"-ngl", "99"},
         {"load_tensors: offloaded 20/33 layers to GPU", "print_info: n_layer               = 32"},
         {}},
        {{{"FAKE_LLAMA_DEVICES", "Vulkan0=Intel(R) UHD Graphics 770;Vulkan1=NVIDIA GeForce RTX 4070"}},
         {"-ngl", "99", "--device", "Vulkan1"},
         {"load_tensors: offloaded 3/3 layers to GPU", "load_tensors:      Vulkan1 model buffer size ="},
         {"Vulkan0 model buffer"}},
        {{{"FAKE_LLAMA_DEVICES", "CUDA0=NVIDIA GeForce RTX 4070"}},
         {"-ngl", "99", "--device", "none"},
         {},
         {"offloaded"}},
    };
    for (const auto& c : cases) {
        // The trace uses the last flag, which tells the cases apart.
        SCOPED_TRACE(c.flags.back());
        port_ = free_port();
        auto flags = c.flags;
        // -lv 4 is needed because load_tensors and print_info lines are missing at default
        // verbosity.
        flags.insert(flags.end(), {"-lv", "4"});
        FakeLlama fake(launch(flags), c.env);
        ASSERT_TRUE(fake.wait_for_line("listening on"));
        for (const auto& text : c.present) EXPECT_TRUE(fake.line_index(text)) << "missing: " << text;
        for (const auto& text : c.absent) EXPECT_FALSE(fake.line_index(text)) << "unexpected: " << text;
    }
}

TEST_F(FakeLlamaServer, ServesEmbeddingsAndRerankingOnlyWhenAsked) {
    const std::string embed = R"({"input":["hello world","Привет"],"model":"light"})";
    const std::string rank = R"({"query":"кошка","documents":["кот сидит","собака бежит","кошка спит"]})";
    {
        // In embedding mode, the chat and rerank endpoints answer 501, even with the right key.
        FakeLlama fake(launch({"--embedding", "--api-key", "K"}));
        ASSERT_TRUE(fake.wait_for_line("listening on"));
        auto c = client();
        const httplib::Headers key{{"Authorization", "Bearer K"}};
        const auto res = c.Post("/v1/embeddings", key, embed, "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const auto answer = Json::parse(res->body);
        EXPECT_EQ(answer["model"], "light");
        ASSERT_EQ(answer["data"].size(), 2u);
        for (const auto& item : answer["data"]) {
            // Each vector has 64 values with a squared length of 1. The two inputs must give
            // different vectors.
            ASSERT_EQ(item["embedding"].size(), 64u);
            double norm = 0;
            for (const auto& x : item["embedding"]) norm += x.get<double>() * x.get<double>();
            EXPECT_NEAR(norm, 1.0, 1e-9);
        }
        EXPECT_NE(answer["data"][0]["embedding"], answer["data"][1]["embedding"]);
        EXPECT_EQ(c.Post("/v1/chat/completions", key, kPing, "application/json")->status, 501);
        EXPECT_EQ(c.Post("/v1/rerank", key, rank, "application/json")->status, 501);
    }
    port_ = free_port();
    FakeLlama fake(launch({"--reranking", "--pooling", "rank"}));
    ASSERT_TRUE(fake.wait_for_line("listening on"));
    auto c = client();
    // No key is sent, since this launch sets none.
    const auto res = c.Post("/v1/rerank", rank, "application/json");
    ASSERT_TRUE(res);
    const auto results = Json::parse(res->body)["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["index"], 2);  // the document with the query's word
    // Results come sorted by score, highest first.
    EXPECT_GE(results[0]["relevance_score"], results[1]["relevance_score"]);
    EXPECT_GE(results[1]["relevance_score"], results[2]["relevance_score"]);
    // In rerank mode the embeddings endpoint answers 501.
    EXPECT_EQ(c.Post("/v1/embeddings", embed, "application/json")->status, 501);
}

TEST_F(FakeLlamaServer, RecordsEachRequest) {
    const auto log = dir_ / "requests.jsonl";
    // The fake appends one JSON line per request to this file.
    FakeLlama fake(launch({"--api-key", "K"}), {{"FAKE_LLAMA_REQUEST_LOG", log.string()}});
    ASSERT_TRUE(fake.wait_for_line("listening on"));
    auto c = client();
    c.Get("/health");
    c.Post("/v1/chat/completions", {{"Authorization", "Bearer K"}}, kPing, "application/json");
    std::vector<Json> seen;
    // split_lines keeps only finished lines, so both requests must have been written completely by
    // now.
    for (const auto& line : split_lines(read_file(log))) seen.push_back(Json::parse(line));
    ASSERT_EQ(seen.size(), 2u);
    // A request without a header records authorization as null and an empty body.
    EXPECT_EQ(seen[0], Json::parse(R"({"method":"GET","path":"/health","authorization":null,"body":""})"));
    EXPECT_EQ(seen[1]["method"], "POST");
    EXPECT_EQ(seen[1]["path"], "/v1/chat/completions");
    EXPECT_EQ(seen[1]["authorization"], "Bearer K");
    EXPECT_EQ(seen[1]["body"], kPing);
}

}  // namespace
}  // namespace kelno::test
