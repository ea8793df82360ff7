// The chat command against the fake llama-server on loopback: held as the
// local chat server (started with a key, as Kelno starts every server) or
// configured as an outside server. What the page sees (the answer and the
// "chat:chunk" / "chat:done" events) and what the server received.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/chat_support.hpp"
#include "app/app.hpp"
#include "chat/commands.hpp"
#include "core/events.hpp"
#include "engine/model_state.hpp"
#include "engine/sidecar.hpp"
#include "engine/stop.hpp"
#include "foundation/file_io.hpp"
#include "memory/memory_db.hpp"
#include "model_configs/model_config.hpp"
#include "net/http_client.hpp"
#include "server/fake_llama.hpp"
#include "server/sidecar_fixture.hpp"
#include "settings/store.hpp"
#include "support/command_call.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Key the fake is started with when `with_key` is set, handed to every held SidecarProcess in
// `hold`, and expected back as "Bearer " plus this key in the authorization the fake logged.
constexpr const char* kKey = "test-server-key";

// The events of the turns, for a test that waits for one while a turn runs.
class EventLog final : public EventSink {
public:
    // Each payload is parsed as JSON before it is stored, so a payload that is not JSON throws
    // here. The third argument is ignored. Storing and notifying under the same lock lets a
    // `wait_for` rescan the list after each event.
    void emit(std::string_view event, std::string payload, std::optional<std::string>) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), Json::parse(payload));
        cv_.notify_all();
    }
    // Swaps the whole list out under the lock, so each event is handed out once. `turn_events`
    // relies on this to see only the events emitted since the previous take.
    std::vector<std::pair<std::string, Json>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }
    // Waits until an event named `name` has come.
    bool wait_for(const std::string& name, std::chrono::milliseconds limit = 5s) {
        // The predicate scans every event still held, so an event that came before the wait began
        // also counts. One already removed by `take` does not. It returns false when `limit` runs
        // out first.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e.first == name) return true;
            return false;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Events in the order they were emitted, each as its name and its parsed payload.
    std::vector<std::pair<std::string, Json>> events_;
};

// The fake server as a child of the test: ready once it answers /health.
class Server {
public:
    // Picks a free port, spawns the fake on loopback with the model, and then polls /health every
    // 10 ms for up to 5 s. A failed spawn only records a non-fatal failure and leaves `child_`
    // default-constructed, so the test still runs on and fails later.
    Server(const fs::path& model, const fs::path& request_log, const FakeLlama::Env& knobs, bool with_key) {
        port_ = static_cast<std::uint16_t>(free_port());
        platform::ProcessSpec spec;
        spec.program = fake_llama_path();
        spec.args = {"-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port_)};
        // The outside-server test passes false, so that fake accepts requests without any
        // authorization.
        if (with_key) spec.args.insert(spec.args.end(), {"--api-key", kKey});
        spec.env.push_back({"FAKE_LLAMA_LOAD_MS", "0"});
        // The fake appends each request it receives to this file, and `chat_requests` reads it
        // back. The caller's knobs are appended after these two variables.
        spec.env.push_back({"FAKE_LLAMA_REQUEST_LOG", request_log.string()});
        for (const auto& [name, value] : knobs) spec.env.push_back({name, value});
        auto child = platform::spawn_process(spec);
        if (!child) {
            ADD_FAILURE() << "the fake did not start: " << child.error();
            return;
        }
        child_ = std::move(*child);
        net::ClientOptions direct;
        direct.direct = true;
        auto client = net::HttpClient::build(direct);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Loaded: /health answers, or (FAKE_LLAMA_ALWAYS_503) refuses
            // with something else than "Loading model".
            auto health = client->get(url() + "/health");
            // Ready means a 200, or a 503 whose body lacks "Loading model". A fake told to always
            // refuse therefore still counts as ready instead of spending the whole 5 s and
            // failing.
            if (health &&
                (health->head.status == 200 ||
                 (health->head.status == 503 && health->body.find("Loading model") == std::string::npos)))
                return;
            std::this_thread::sleep_for(10ms);
        }
        // A timeout only adds a failure. The child is kept and can still be taken, so TearDown's
        // stop and its leftover-process check still apply.
        ADD_FAILURE() << "the fake did not become ready";
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Moves the child out, leaving the Server holding nothing. The caller then owns it: `hold`
    // wraps it, or the outside-server test kills it.
    platform::ChildProcess take() { return std::move(child_); }

private:
    std::uint16_t port_ = 0;
    platform::ChildProcess child_;
};

class ChatTurn : public ::testing::Test {
protected:
    // The 10 s turn limit bounds every turn. Beginning a session as "u1" gives the account that
    // the profile line, attachments and traces come from. The catalogue starts without a sampling
    // section, so the safe values apply until a test rewrites it.
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-chat"));
        app.events = &events;
        app.states.chat_limits.turn = 10s;
        ASSERT_TRUE(session_.begin("u1"));
        model_ = appdata_.dir() / "tiny.gguf";
        write_gguf(model_);
        requests_ = appdata_.dir() / "requests.jsonl";
        write_catalog(std::nullopt);
    }
    void TearDown() override {
        // The held server is stopped before the session and data folder go away. The final check
        // then catches any fake a test spawned itself and did not kill.
        engine::stop_sidecar(app.states.sidecar);
        session_.end();
        appdata_.close();
        EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{}) << "a server was left running";
    }

    // recipes.json in the data root, with this "sampling" section.
    void write_catalog(const std::optional<Json>& sampling) {
        // Only the "llama_cpp" section is always written. Each call overwrites the file, so a
        // nullopt argument removes a sampling section an earlier call had added.
        Json catalog = {{"llama_cpp",
                         {{"repo", "r"},
                          {"release", "b1"},
                          {"asset_windows", "w"},
                          {"asset_cudart", "c"},
                          {"license", "MIT"}}}};
        if (sampling) catalog["sampling"] = *sampling;
        fs::create_directories(app_data_root());
        write_file(app_data_root() / "recipes.json", catalog.dump());
    }

    // The fake, started with a key and held as the local chat server.
    void hold_server(const FakeLlama::Env& knobs = {}) {
        // The Server is a local, but `take` moves the child out before it is destroyed, so the
        // process lives on in the held sidecar.
        Server server(model_, requests_, knobs, true);
        hold(server.take(), server.port());
    }
    void hold(platform::ChildProcess child, std::uint16_t port) {
        // Wraps the child with a fresh log, the port, `kKey` and an empty path, and stores it
        // under the sidecar mutex where the chat command looks for the local server. A test that
        // holds twice stops the previous sidecar first.
        auto process = std::make_shared<engine::SidecarProcess>(
            std::move(child), std::make_shared<engine::SidecarLog>(), port, kKey, fs::path());
        std::lock_guard lock(app.states.sidecar.mu);
        app.states.sidecar.process = std::move(process);
    }

    // Dereferences twice without a check, so it needs a signed-in session. After `session_.end()`
    // it must not be called.
    AccountScope& account() { return **app.account(); }

    // Runs the "chat" entry of the command table with the payload serialized, just as the page
    // would send it.
    CommandResult chat(const Json& payload) {
        return run_command(chat::chat_command_entries(), app, "chat", payload.dump());
    }
    static Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

    // The chat requests the server received (readiness looks left out).
    std::vector<Json> chat_requests() {
        std::vector<Json> out;
        // Drops the /health polls the Server constructor made while waiting for readiness.
        for (auto& r : requests_in(requests_))
            if (r["path"] != "/health") out.push_back(std::move(r));
        return out;
    }
    // The one chat request, its body parsed.
    Json only_request() {
        // Expects exactly one request. With none it returns a null Json, so the callers' member
        // lookups yield null rather than failing. The body was logged as a string and is parsed
        // here.
        const auto all = chat_requests();
        EXPECT_EQ(all.size(), 1U);
        if (all.empty()) return Json();
        Json r = all.back();
        r["body"] = Json::parse(r["body"].get<std::string>());
        return r;
    }
    // Returns the raw body text because the sampling checks match exact serialized members such as
    // "top_k":40, including the trailing comma and the float digits.
    std::string last_body_text() {
        const auto all = chat_requests();
        return all.empty() ? std::string() : all.back()["body"].get<std::string>();
    }

    // The names of the traces the turns recorded, joined by ",".
    std::string traces() {
        // `coalesce` turns the NULL that `group_concat` yields on an empty table into "", which
        // lets a test assert that nothing was recorded. "?" marks a database or query failure.
        auto db = memory::open_memory_db(account().paths().memory_db);
        EXPECT_TRUE(db) << db.error();
        if (!db) return "?";
        auto row = db->query_row<std::string>("SELECT coalesce(group_concat(name, ','), '') FROM obs_traces");
        EXPECT_TRUE(row && *row) << (row ? "" : row.error());
        return row && *row ? std::get<0>(**row) : "?";
    }

    // The deltas of the "chat:chunk" events and the one "chat:done", which
    // must come last.
    std::pair<std::vector<std::string>, Json> turn_events(std::uint64_t id) {
        // Empties the log. Every event must carry `request_id` equal to `id`. A chunk has exactly
        // two members, the id and its delta. Any other event must be the single "chat:done", and
        // no chunk may follow it. If no done came, `done` stays null.
        std::vector<std::string> deltas;
        Json done;
        const auto all = events.take();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& [name, payload] = all[i];
            EXPECT_EQ(payload["request_id"], id) << name;
            if (name == "chat:chunk") {
                EXPECT_TRUE(done.is_null()) << "a chunk after chat:done";
                EXPECT_EQ(payload.size(), 2U);
                deltas.push_back(payload["delta"].get<std::string>());
            } else {
                EXPECT_EQ(name, "chat:done");
                EXPECT_TRUE(done.is_null()) << "a second chat:done";
                done = payload;
            }
        }
        return {deltas, done};
    }

    App app;
    EventLog events;
    TempAppdata appdata_;
    // Constructed from `app`, which is declared above it and so already exists.
    TestSession session_{app};
    fs::path model_;
    fs::path requests_;
};

TEST_F(ChatTurn, DeltasStreamAsChunksThenOneDoneWithTheFigures) {
    // The fake answers in the pieces separated by "|", so this answer comes as three deltas and
    // counts 3 completion tokens.
    hold_server({{"FAKE_LLAMA_ANSWER", "При|вет,| мир"}});
    // Read before any turn. The turn with the given id 7 still advances the counter, so the first
    // drawn id is next+1 and the second is next+2.
    const std::uint64_t next = agent::request_counter().load();

    // Given id: answered, and the counter moves on all the same.
    const CommandResult given = chat({{"messages", {user("здравствуй")}}, {"requestId", 7}});
    EXPECT_EQ(error_or_answer(given), "<ok> 7");
    auto [deltas, done] = turn_events(7);
    EXPECT_EQ(deltas, (std::vector<std::string>{"При", "вет,", " мир"}));
    EXPECT_EQ(done["outcome"], "done");
    EXPECT_EQ(done["completion_tokens"], 3);
    EXPECT_TRUE(done["prompt_tokens"].is_number_unsigned()) << done;
    EXPECT_TRUE(done["tok_s"].is_number()) << done;
    EXPECT_EQ(done["truncated"], false);
    EXPECT_TRUE(done["error"].is_null());
    EXPECT_TRUE(done["tool_calls"].is_null());
    // Once the turn has returned, nothing is counted as in flight, while the time of the model's
    // last use has been set.
    EXPECT_EQ(engine::model_activity().in_flight.load(), 0U);
    EXPECT_GT(engine::model_activity().last_activity_ms.load(), 0U);

    // Drawn ids, and an answer cut at the limit.
    const CommandResult drawn = chat({{"messages", {user("ещё")}}, {"maxTokens", 2}, {"requestId", nullptr}});
    EXPECT_EQ(error_or_answer(drawn), "<ok> " + std::to_string(next + 1));
    auto [cut, cut_done] = turn_events(next + 1);
    EXPECT_EQ(cut, (std::vector<std::string>{"При", "вет,"}));
    EXPECT_EQ(cut_done["outcome"], "done");
    EXPECT_EQ(cut_done["truncated"], true);
    EXPECT_EQ(cut_done["completion_tokens"], 2);
    // An empty message list is still answered under a drawn id and recorded, giving three "chat"
    // traces in all.
    EXPECT_EQ(error_or_answer(chat({{"messages", Json::array()}})), "<ok> " + std::to_string(next + 2));
    EXPECT_EQ(traces(), "chat,chat,chat");
}

TEST_F(ChatTurn, TheRequestCarriesOneSystemMessageTheSamplingAndTheServersKey) {
    hold_server({{"FAKE_LLAMA_ANSWER", "ok"}});
    // An attachment known to the account's memory database.
    {
        fs::create_directories(account().paths().profile_dir);
        auto db = memory::open_memory_db(account().paths().memory_db);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(
            db->exec("INSERT INTO attachments (id, name, mime, path, size_bytes, sha256) VALUES "
                     "('a1', 'план.txt', 'text/plain', '/x', 12, 'h')"));
    }
    // The active model's own prompt, limit and temperature; a catalogue
    // temperature out of range makes all four catalogue values the safe ones.
    write_catalog(Json{{"temperature", 3}, {"top_p", 0.5}});
    model_configs::ModelConfig config = model_configs::bare_model_config("tiny.gguf");
    config.system_prompt = "Ты — помощник.";
    config.max_tokens = 1024;
    config.temperature = 1.5F;
    ASSERT_TRUE(model_configs::save_model_configs(account(), {config}));
    ASSERT_TRUE(settings::update_settings(account(), [](settings::AppSettings& s) {
        s.active_model = "tiny.gguf";
        return Status{};
    }));

    const Json messages = {
        {{"role", "system"}, {"content", "Правило страницы 1"}},
        user("первый вопрос"),
        {{"role", "assistant"}, {"content", "ответ"}, {"attachments", {"a1"}}},
        {{"role", "system"}, {"content", " \n "}},
        {{"role", "user"}, {"content", "второй вопрос"}, {"attachments", {"a1", "missing"}}},
        {{"role", "system"}, {"content", "Правило страницы 2"}},
    };
    // Expected: all non-blank system texts are merged, in order, into one leading system message
    // after the model prompt, the attachment list and the profile line. The whitespace-only system
    // message is dropped. Each listing of "a1" names it again, and "missing", unknown to the
    // database, is not listed.
    ASSERT_TRUE(chat({{"messages", messages}, {"maxTokens", 256}}));

    const Json r = only_request();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/v1/chat/completions");
    EXPECT_EQ(r["authorization"], std::string("Bearer ") + kKey);
    const Json& body = r["body"];
    const std::string system =
        "Ты — помощник.\n\n"
        "## Вложения текущего запроса\n"
        "- план.txt (text/plain, 12 bytes): attachment://a1\n"
        "- план.txt (text/plain, 12 bytes): attachment://a1\n\n"
        "Локальный профиль пользователя: имя «Name u1», login «login-u1». Используй это как устойчивый "
        "контекст "
        "пользователя. Пароль и секреты не передаются в модель.\n\n"
        "Правило страницы 1\n\n"
        "Правило страницы 2";
    const Json expected_messages = {
        {{"role", "system"}, {"content", system}},
        user("первый вопрос"),
        {{"role", "assistant"}, {"content", "ответ"}, {"attachments", {"a1"}}},
        {{"role", "user"}, {"content", "второй вопрос"}, {"attachments", {"a1", "missing"}}},
    };
    EXPECT_EQ(body["messages"], expected_messages);
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
    // For the held local server the body carries neither a model name nor template_vars, unlike
    // the outside server below.
    EXPECT_FALSE(body.contains("model"));
    EXPECT_FALSE(body.contains("template_vars"));
    const std::string text = last_body_text();
    // The values are serialized from single-precision floats, so 0.9 appears as 0.8999999761581421
    // and 1.1 as 1.100000023841858.
    for (const char* member : {R"("temperature":1.5,)", R"("top_p":0.8999999761581421,)",
                               R"("repeat_penalty":1.100000023841858,)", R"("top_k":40,)"}) {
        EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
    }
}

TEST_F(ChatTurn, SamplingFromTheCatalogueOrTheSafeValues) {
    hold_server({{"FAKE_LLAMA_ANSWER", "ok"}});
    struct Row {
        std::optional<Json> sampling;
        std::vector<std::string> members;
    };
    // Row one has no section, so all safe values apply. Row two keeps its temperature and top_k
    // and takes the safe values for the rest. In row three, the invalid top_k of 0 discards the
    // valid temperature of 0.7 as well.
    const Row rows[] = {
        {std::nullopt,
         {R"("temperature":0.30000001192092896,)", R"("top_p":0.8999999761581421,)",
          R"("repeat_penalty":1.100000023841858,)", R"("top_k":40,)"}},
        {Json{{"temperature", 0.7}, {"top_k", 20}},
         {R"("temperature":0.699999988079071,)", R"("top_p":0.8999999761581421,)",
          R"("repeat_penalty":1.100000023841858,)", R"("top_k":20,)"}},
        {Json{{"top_k", 0}, {"temperature", 0.7}},
         {R"("temperature":0.30000001192092896,)", R"("top_k":40,)"}},
    };
    for (const Row& row : rows) {
        write_catalog(row.sampling);
        ASSERT_TRUE(chat({{"messages", {user("?")}}}));
        const std::string text = last_body_text();
        for (const auto& m : row.members) EXPECT_NE(text.find(m), std::string::npos) << m << " in " << text;
        // Without a model config or maxTokens, every row sends 4096.
        EXPECT_NE(text.find(R"("max_tokens":4096,)"), std::string::npos) << text;
    }
}

TEST_F(ChatTurn, AnOutsideServerGetsTheModelNameAndItsOwnKeyOnly) {
    // Started without a key. The test kills it itself because TearDown only stops the held
    // sidecar.
    Server outside(model_, requests_, {{"FAKE_LLAMA_ANSWER", "ok"}}, false);
    platform::ChildProcess child = outside.take();
    struct Row {
        std::string key;
        Json authorization;
    };
    for (const Row& row : {Row{"  ", nullptr}, Row{" sk-1 ", "Bearer sk-1"}}) {
        // Clearing the log leaves `only_request` with just this row's request.
        fs::remove(requests_);
        ASSERT_TRUE(settings::update_settings(account(), [&](settings::AppSettings& s) {
            // The URL, key and model name are padded with spaces, and the URL ends in "//". The
            // checks below show they are trimmed, the path stays /v1/chat/completions, and a blank
            // key sends no authorization at all.
            s.external = {true, "llama.cpp", "  " + outside.url() + "// ", row.key, " qwen3 ", 4096};
            return Status{};
        }));
        EXPECT_EQ(error_or_answer(chat({{"messages", {user("?")}}, {"requestId", 1}})), "<ok> 1");
        const Json r = only_request();
        EXPECT_EQ(r["path"], "/v1/chat/completions");
        EXPECT_EQ(r["authorization"], row.authorization);
        EXPECT_EQ(r["body"]["model"], "qwen3");
        EXPECT_EQ(r["body"]["template_vars"], Json({{"enable_thinking", false}}));
        EXPECT_EQ(turn_events(1).second["outcome"], "done");
    }
    child.kill();
    (void)child.wait();
}

TEST_F(ChatTurn, AStopEndsTheRunningTurnOnlyAndTheNextTurnRuns) {
    // At 40 tokens per second the 400 requested would take about 10 s. Fewer than 100 deltas,
    // about 2.5 s worth, shows the stop ended the stream early.
    hold_server({{"FAKE_LLAMA_TOKENS_PER_SECOND", "40"}});
    std::optional<CommandResult> answer;
    std::thread turn([&] {
        answer = chat({{"messages", {user("долго")}}, {"maxTokens", 400}, {"requestId", 11}});
    });
    // The stop is sent only after the first chunk, so the turn is surely streaming when it
    // arrives.
    ASSERT_TRUE(events.wait_for("chat:chunk"));
    EXPECT_EQ(error_or_answer(run_command(chat::chat_command_entries(), app, "stop_generation")),
              "<ok> null");
    turn.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_or_answer(*answer), "<ok> 11");
    auto [deltas, done] = turn_events(11);
    EXPECT_FALSE(deltas.empty());
    EXPECT_LT(deltas.size(), 100U) << "the stop came too late";
    // A stopped turn is neither an error nor truncated, and the command still answers with its id.
    EXPECT_EQ(done["outcome"], "stop");
    EXPECT_EQ(done["truncated"], false);
    EXPECT_TRUE(done["error"].is_null());

    // The same server serves the next turn. maxTokens 3 yields three chunks and truncation.
    EXPECT_EQ(error_or_answer(chat({{"messages", {user("коротко")}}, {"maxTokens", 3}, {"requestId", 12}})),
              "<ok> 12");
    auto [next, next_done] = turn_events(12);
    EXPECT_EQ(next.size(), 3U);
    EXPECT_EQ(next_done["outcome"], "done");
    EXPECT_EQ(next_done["truncated"], true);
    // The stopped turn left no trace, so the only one is turn 12.
    EXPECT_EQ(traces(), "chat") << "only the finished turn is recorded";
}

TEST_F(ChatTurn, AStopWhileTheServerIsSilentTakesEffectWhenItAnswers) {
    // The fake waits 700 ms before its first byte, giving time to stop while nothing has streamed
    // yet.
    hold_server({{"FAKE_LLAMA_FIRST_BYTE_MS", "700"}, {"FAKE_LLAMA_ANSWER", "a b"}});
    std::optional<CommandResult> answer;
    std::thread turn([&] { answer = chat({{"messages", {user("?")}}, {"requestId", 21}}); });
    // The server logs the request before it waits to answer.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls until the request is logged, so the stop lands after the request left and before any
    // answer.
    while (chat_requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(error_or_answer(run_command(chat::chat_command_entries(), app, "stop_generation")),
              "<ok> null");
    turn.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_or_answer(*answer), "<ok> 21");
    auto [deltas, done] = turn_events(21);
    // The join waits until the delayed answer arrives, and the turn then ends as stopped without
    // emitting a single chunk.
    EXPECT_EQ(deltas, std::vector<std::string>{});
    EXPECT_EQ(done["outcome"], "stop");
}

TEST_F(ChatTurn, RefusedAndBrokenAnswers) {
    std::string long_body;
    for (int i = 0; i < 500; ++i) long_body += i % 2 ? "щ" : "w";
    // The first 400 characters are 200 pairs of 1 byte plus 2 bytes, so `substr(0, 600)` in bytes
    // is exactly those 400 characters.
    long_body += long_body;  // 1000 characters; the first 400 are 600 bytes
    struct Row {
        const char* name;
        FakeLlama::Env knobs;
        std::vector<std::string> deltas;
        std::string event_error;
        std::string answer;
    };
    const std::string cause = "поток прервался: ";
    // For the refusal, the event's error carries the body cut to those 400 characters plus "…",
    // while the command answer carries only the status. For the dropped connection, the text is
    // not fixed, so that row leaves `answer` empty and only its prefix is checked.
    const Row rows[] = {
        {"a refused request",
         {{"FAKE_LLAMA_ALWAYS_503", "1"}, {"FAKE_LLAMA_503_BODY", long_body}},
         {},
         "модель ответила 503 Service Unavailable: " + long_body.substr(0, 600) + "…",
         "модель ответила 503 Service Unavailable"},
        {"an error line inside the stream",
         {{"FAKE_LLAMA_ANSWER", "a b c d"}, {"FAKE_LLAMA_STREAM_ERROR_AFTER", "2"}},
         {"a", " b"},
         cause + "the answer broke off inside the server",
         cause + "the answer broke off inside the server"},
        {"a connection dropped mid-answer",
         {{"FAKE_LLAMA_ANSWER", "a b c d"}, {"FAKE_LLAMA_ABRUPT_CLOSE_AFTER", "2"}},
         {"a", " b"},
         "",
         ""},
    };
    for (const Row& row : rows) {
        hold_server(row.knobs);
        const std::string error = error_text("chat", chat({{"messages", {user("?")}}, {"requestId", 5}}));
        auto [deltas, done] = turn_events(5);
        EXPECT_EQ(deltas, row.deltas) << row.name;
        EXPECT_EQ(done["outcome"], "error") << row.name;
        EXPECT_EQ(done["truncated"], false) << row.name;
        if (row.answer.empty()) {
            // Beyond the cause prefix, the error must have some text of its own, and the event
            // must carry exactly the same error.
            EXPECT_TRUE(error.starts_with(cause) && error.size() > cause.size()) << row.name << ": " << error;
            EXPECT_EQ(done["error"], error) << row.name;
        } else {
            EXPECT_EQ(error, row.answer) << row.name;
            EXPECT_EQ(done["error"], row.event_error) << row.name;
        }
        // No counts had come: a refusal has none, the fake sends them last.
        for (const char* figure : {"prompt_tokens", "completion_tokens", "tok_s", "tool_calls"})
            EXPECT_TRUE(done[figure].is_null()) << row.name << ": " << figure;
        EXPECT_EQ(engine::model_activity().in_flight.load(), 0U) << row.name;
        // Each row holds a fresh server, so the one just used is stopped before the next `hold`
        // replaces it.
        engine::stop_sidecar(app.states.sidecar);
    }
    EXPECT_EQ(traces(), "") << "a failed turn is not recorded";
}

TEST_F(ChatTurn, TurnsThatNeverReachAServer) {
    const Json payload = {{"messages", {user("?")}}};
    // Nothing held, no outside server.
    EXPECT_EQ(error_text("chat", chat(payload)), "модель не запущена");
    // A server that is held but no longer listens.
    hold(platform::ChildProcess(), static_cast<std::uint16_t>(free_port()));
    const std::string error = error_text("chat", chat(payload));
    EXPECT_TRUE(error.starts_with("запрос к модели не ушёл: ")) << error;
    // Nobody signed in: not even the model use is counted.
    session_.end();
    const auto last = engine::model_activity().last_activity_ms.load();
    EXPECT_EQ(error_text("chat", chat(payload)), "требуется вход в Kelno");
    EXPECT_EQ(engine::model_activity().last_activity_ms.load(), last);
    EXPECT_EQ(engine::model_activity().in_flight.load(), 0U);
    // No take happened in this test, so this covers all three failed turns: none of them emitted
    // an event.
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace kelno::test
