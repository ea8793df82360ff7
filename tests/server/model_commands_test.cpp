// The model commands as the page calls them, with the fake llama-server as
// the tools folder's build: start_model, model_status, model_log,
// stop_model, a server killed from outside, a logout during a start.

#include "engine/model_commands.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "engine/model_start.hpp"
#include "engine/sidecar.hpp"
#include "engine/stop.hpp"
#include "profile/store.hpp"
#include "server/sidecar_fixture.hpp"
#include "settings/store.hpp"
#include "support/command_call.hpp"
#include "support/test_session.hpp"

namespace kelno::test {
namespace {

using Json = nlohmann::ordered_json;

// A catalog template. The %s is replaced with the profiles object, so the llama_cpp block stays
// fixed.
constexpr const char* kRecipes = R"({
  "llama_cpp": {"repo": "r", "release": "b1", "asset_windows": "w", "asset_cudart": "c", "license": "MIT"},
  "profiles": {%s}
})";

// Builds the same recipe list under all five tiers T1 to T5, so whichever tier the measured
// machine lands in sees these recipes. Commas go between entries only, and an empty argument
// yields empty recipe arrays.
std::string catalog_with(const std::string& recipes_json) {
    std::string profiles;
    for (const char* tier : {"T1", "T2", "T3", "T4", "T5"}) {
        if (!profiles.empty()) profiles += ",";
        profiles += "\"" + std::string(tier) + "\": {\"tier\": \"" + tier +
                    "\", \"llm\": \"x\", \"recipes\": [" + recipes_json + "]}";
    }
    std::string text = kRecipes;
    // Replaces the first "%s", which is two characters long, with the joined profiles.
    text.replace(text.find("%s"), 2, profiles);
    return text;
}

// The one recipe that loads: the fake accepts tiny.gguf, with a q8_0 cache, context 16384 and not
// verified.
const std::string kTinyRecipe =
    R"({"name": "Tiny", "file": "tiny.gguf", "kv_cache": "q8_0", "context": 16384, "verified": false})";

class ModelCommandsTest : public ::testing::Test {
protected:
    // Installs the fake as tools/llama/llama-server, writes a loadable tiny.gguf and the catalog,
    // and points KELNO_BIN_DIR and KELNO_MODELS_DIR at them. It then signs in user u1, because
    // every command refuses to run without a session.
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-model"));
        const fs::path tools = appdata_.dir() / "tools";
        fs::create_directories(tools / "llama");
        fs::create_symlink(fake_llama_path(), tools / "llama" / "llama-server");
        fs::create_directories(appdata_.dir() / "machine");
        write_gguf(appdata_.dir() / "models" / "tiny.gguf");
        write_file(appdata_.root() / "recipes.json", catalog_with(kTinyRecipe));
        env_.push_back(std::make_unique<ScopedEnv>("KELNO_BIN_DIR", tools.string()));
        env_.push_back(std::make_unique<ScopedEnv>("KELNO_MODELS_DIR", (appdata_.dir() / "models").string()));
        // A machine without a GPU, measured from empty trees.
        app.states.profile.sources.sys_root = appdata_.dir() / "machine";
        app.states.profile.sources.proc_root = appdata_.dir() / "machine";
        app.states.profile.sources.nvidia_smi = appdata_.dir() / "machine" / "no-nvidia-smi";
        app.states.sidecar.chat_port = static_cast<std::uint16_t>(free_port());
        app.states.sidecar.limits = short_limits();
        ASSERT_TRUE(session_.begin("u1"));
    }
    // Ends the session and stops the sidecar before restoring the environment and removing the
    // folders. A fake still running afterwards fails the test.
    void TearDown() override {
        session_.end();
        engine::stop_sidecar(app.states.sidecar);
        env_.clear();
        appdata_.close();
        EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{}) << "a server was left running";
    }

    // Dispatches by name through the model command table, as the page would, with a JSON payload.
    CommandResult call(std::string_view name, std::string payload = "{}") {
        return run_command(engine::model_command_entries(), app, name, std::move(payload));
    }
    Json ok(std::string_view name, std::string payload = "{}") {
        return parsed_answer<Json>(name, call(name, std::move(payload)));
    }
    std::uint16_t port() const { return app.states.sidecar.chat_port; }
    // Read under the sidecar mutex. Returns 0 when no process is held.
    pid_t server_pid() {
        std::lock_guard lock(app.states.sidecar.mu);
        return app.states.sidecar.process ? static_cast<pid_t>(app.states.sidecar.process->child.pid()) : 0;
    }
    // The tier of the signed-in account's profile, which the "no recipes" error names.
    profile::Tier tier() {
        return profile::effective_tier(profile::current_profile(app.states.profile, **app.account()));
    }

    App app;
    TempAppdata appdata_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    TestSession session_{app};
};

// The status reported when nothing runs: every field is null, except running, verified, full_gpu
// and flash_attn, which are false.
Json default_status() {
    return Json::parse(
        R"({"running":false,"recipe":null,"kv_cache":null,"context":null,"tok_s":null,)"
        R"("verified":false,"full_gpu":false,"gpu_layers":null,"total_layers":null,"device":null,)"
        R"("flash_attn":false,"runtime":null,"runtime_note":null,"error":null,"port":null})");
}

// After a start, the status reports the recipe's name, cache and context, total_layers 2 and the
// runtime label. model_status must then return the identical object.
TEST_F(ModelCommandsTest, StartStatusLogStop) {
    const Json started = ok("start_model");
    Json expected = default_status();
    expected["running"] = true;
    expected["recipe"] = "Tiny";
    expected["kv_cache"] = "q8_0";
    expected["context"] = 16384;
    expected["total_layers"] = 2;
    expected["flash_attn"] = true;
    expected["runtime"] = "llama.cpp (legacy) (auto)";
    expected["port"] = port();
    EXPECT_EQ(started, expected);
    EXPECT_EQ(ok("model_status"), expected);

    const Json log = ok("model_log");
    ASSERT_TRUE(log.is_array());
    // Without a count, at most 80 lines come back. A count of 0 gives an empty array, 2 gives two
    // lines, and -1 is rejected as invalid args.
    EXPECT_LE(log.size(), 80u);
    EXPECT_TRUE(
        holds_line(log.get<std::vector<std::string>>(), "готовность подтверждена запросом, статус 200 OK"));
    EXPECT_EQ(ok("model_log", R"({"lines":0})"), Json::array());
    EXPECT_EQ(ok("model_log", R"({"lines":2})").size(), 2u);
    EXPECT_EQ(error_text("model_log", call("model_log", R"({"lines":-1})")).find("invalid args `lines`"), 0u);

    // The server answers its own key only, and the chat can find both.
    const auto endpoint = engine::sidecar_endpoint(app.states.sidecar);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->port, port());
    httplib::Client client("127.0.0.1", port());
    EXPECT_EQ(client.Get("/v1/models")->status, 401);
    EXPECT_EQ(client.Get("/v1/models", {{"Authorization", "Bearer " + endpoint->api_key}})->status, 200);

    // Stop answers null, frees the port and clears both status and log. A second stop with nothing
    // running also answers null.
    EXPECT_EQ(answer_text("stop_model", call("stop_model")), "null");
    EXPECT_TRUE(port_free(port()));
    EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{});
    EXPECT_EQ(ok("model_status"), default_status());
    EXPECT_EQ(ok("model_log"), Json::array());
    EXPECT_EQ(answer_text("stop_model", call("stop_model")), "null");  // nothing running: no error
}

TEST_F(ModelCommandsTest, AServerKilledFromOutsideIsReported) {
    ok("start_model");
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    // SIGKILL, so the status must report exit code 137, which is 128 plus signal 9, along with the
    // port.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Until every thread of the server is gone, it still counts as running.
    Json after = ok("model_status");
    // Polls at most 500 times, 10ms apart, which is about 5s, until the status stops reporting
    // running.
    for (int i = 0; i < 500 && after["running"] == true; ++i) {
        std::this_thread::sleep_for(10ms);
        after = ok("model_status");
    }
    Json expected = default_status();
    ASSERT_TRUE(after["error"].is_string());
    const std::string error = after["error"];
    EXPECT_TRUE(error.starts_with("модель завершилась сама (код 137, порт " + std::to_string(port()) +
                                  "). Последнее из журнала: "))
        << error;
    expected["error"] = error;
    EXPECT_EQ(after, expected);
    // The error stays in the status until the next start or stop. Here the stop clears it back to
    // the default status.
    EXPECT_EQ(ok("model_status"), expected);  // kept until the next start or stop
    EXPECT_EQ(server_pid(), 0);
    EXPECT_EQ(answer_text("stop_model", call("stop_model")), "null");
    EXPECT_EQ(ok("model_status"), default_status());
}

TEST_F(ModelCommandsTest, LogoutDuringAStartEndsTheServer) {
    ScopedEnv never("FAKE_LLAMA_NEVER_LOADED", "1");
    app.states.sidecar.limits.load_wait = 30s;
    // Runs the start on another thread. The fake never finishes loading, so the start stays
    // waiting until the session ends.
    auto start = std::async(std::launch::async, [&] { return engine::spawn_model_start(app); });
    // The fake listens (answering 503) while its model loads.
    for (int i = 0; i < 500 && port_free(port()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(port_free(port()));
    session_.end();
    // Ending the session must end the start within 10s, with the stop message, no process held and
    // no fake left.
    ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
    const auto result = start.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "запуск модели остановлен");
    EXPECT_TRUE(port_free(port()));
    EXPECT_EQ(server_pid(), 0);
    EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{});
}

TEST_F(ModelCommandsTest, EveryCommandNeedsASignedInUser) {
    session_.end();
    // All four commands give the same sign-in error once the session has ended.
    for (const char* name : {"start_model", "model_status", "stop_model", "model_log"}) {
        EXPECT_EQ(error_text(name, call(name)), "требуется вход в Kelno") << name;
    }
}

TEST_F(ModelCommandsTest, AnOutsideServerIsReportedNotStopped) {
    ASSERT_TRUE(settings::update_settings(**app.account(), [](settings::AppSettings& s) {
        // An external server setting. The status trims the model name " ext-model " to "ext-model"
        // and takes context 8192 from here; no local process is started.
        s.external = {true, "vllm", "http://127.0.0.1:9", "", " ext-model ", 8192};
        return Status{};
    }));
    Json expected = default_status();
    expected["running"] = true;
    expected["recipe"] = "ext-model";
    expected["context"] = 8192;
    expected["device"] = "внешний сервер";
    expected["runtime"] = "внешний сервер";
    EXPECT_EQ(ok("start_model"), expected);
    EXPECT_EQ(ok("model_status"), expected);
    // An external server cannot be stopped from here, and its log is replaced by a single
    // explanatory line.
    EXPECT_EQ(error_text("stop_model", call("stop_model")),
              "внешний сервер работает отдельно: остановите его там, где он запущен");
    EXPECT_EQ(ok("model_log"),
              Json::array({"журнал внешнего сервера Kelno не читает: он ведётся там, где сервер запущен"}));
    EXPECT_EQ(server_pid(), 0);
}

TEST_F(ModelCommandsTest, FailedStartsBecomeTheModelsError) {
    // A catalog with empty recipe lists. The start fails with an error naming the tier, and
    // model_status keeps that error.
    write_file(appdata_.root() / "recipes.json", catalog_with(""));
    const std::string no_recipes =
        "в каталоге нет рецептов для профиля " + std::string(profile::tier_name(tier()));
    EXPECT_EQ(error_text("start_model", call("start_model")), no_recipes);
    Json expected = default_status();
    expected["error"] = no_recipes;
    EXPECT_EQ(ok("model_status"), expected);

    // Two recipes whose files the server cannot load, tried in order.
    write_file(appdata_.dir() / "models" / "notes.gguf", "not a model");
    write_file(appdata_.dir() / "models" / "more.gguf", "not a model either");
    write_file(appdata_.root() / "recipes.json",
               catalog_with(R"({"name": "Notes", "file": "notes.gguf", "context": 16384, "verified": false},)"
                            R"({"name": "More", "file": "more.gguf", "context": 16384, "verified": true})"));
    const std::string error = error_text("start_model", call("start_model"));
    EXPECT_TRUE(
        error.starts_with("ни один рецепт не запустился: More — не удалось запустить модель. Попытки: "
                          "llama.cpp (legacy): сервер завершился, не дождавшись «model loaded» (код 1)"))
        << error;
    EXPECT_NE(error.find("; Notes — не удалось запустить модель. Попытки: llama.cpp (legacy): "),
              std::string::npos)
        << error;
    EXPECT_EQ(ok("model_status")["error"], error);
}

// With no active file, verified B comes before A. An active file that is in the catalog moves its
// recipe to the front. An active name that is missing, is a folder, or leads out of the models
// folder changes nothing.
TEST(StartCandidates, OwnModelFirstThenMeasured) {
    const fs::path models = make_temp_dir("kelno-candidates");
    write_file(models / "own.gguf", "GGUF");
    fs::create_directories(models / "folder.gguf");
    recipes::Recipe a;
    a.name = "A";
    a.file = "a.gguf";
    a.kv_cache = "q4_0";
    a.context = 8192;
    a.full_gpu = true;
    recipes::Recipe b;
    b.name = "B";
    b.file = "b.gguf";
    b.verified = true;
    const std::vector<recipes::Recipe> tier{a, b};
    const auto names = [&](const std::optional<std::string>& active) {
        std::vector<std::string> out;
        for (const auto& r : engine::start_candidates(tier, active, models)) out.push_back(r.name);
        return out;
    };
    EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(names("a.gguf"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(names("gone.gguf"), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(names("folder.gguf"), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(names("../own.gguf"), (std::vector<std::string>{"B", "A"}));
    // A valid file outside the catalog is put first as an extra candidate. Its cache, context and
    // full_gpu come from A, the tier's first recipe, and it carries a note saying so.
    const auto own = engine::start_candidates(tier, "own.gguf", models);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0].name, "own.gguf (вне каталога)");
    EXPECT_EQ(own[0].file, "own.gguf");
    EXPECT_EQ(own[0].kv_cache, "q4_0");
    EXPECT_EQ(own[0].context, 8192u);
    EXPECT_TRUE(own[0].full_gpu);
    EXPECT_EQ(own[0].note, "модель не из каталога: контекст и KV-кэш взяты из профиля");
    // With an empty tier, the extra candidate falls back to a q8_0 cache.
    EXPECT_EQ(engine::start_candidates({}, "own.gguf", models).front().kv_cache, "q8_0");
    fs::remove_all(models);
}

}  // namespace
}  // namespace kelno::test
