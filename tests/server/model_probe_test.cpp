// The model probe with the fake llama-server as the tools folder's build: the
// refusal while the chat model runs, the speed from the server's timings or
// from the token count, the server's failures, the store of measured recipes,
// and that the probe's own server is gone afterwards in every outcome.

#include "engine/model_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "engine/model_commands.hpp"
#include "engine/stop.hpp"
#include "recipes/catalog.hpp"
#include "server/sidecar_fixture.hpp"
#include "support/command_call.hpp"
#include "support/test_session.hpp"

namespace kelno::test {
namespace {

using Json = nlohmann::ordered_json;

// A catalogue whose T1..T5 each hold `recipes_json`.
std::string catalog_with(const std::string& recipes_json) {
    // Each tier entry is appended with a comma before every entry but the first, so the five
    // entries join as "T1": {...},"T2": {...} with no trailing comma. `recipes_json` is pasted raw
    // into every tier's array, so it must already be valid JSON object text.
    std::string profiles;
    for (const char* tier : {"T1", "T2", "T3", "T4", "T5"}) {
        if (!profiles.empty()) profiles += ",";
        profiles += "\"" + std::string(tier) + "\": {\"tier\": \"" + tier +
                    "\", \"llm\": \"x\", \"recipes\": [" + recipes_json + "]}";
    }
    // The llama_cpp block holds placeholder values only. Of the two closing braces at the end, the
    // first closes the profiles map and the second closes the whole catalogue.
    return R"({"llama_cpp": {"repo": "r", "release": "b1", "asset_windows": "w", "asset_cudart": "c",)"
           R"( "license": "MIT"}, "profiles": {)" +
           profiles + "}}";
}

// This recipe starts every tier's list. The tests expect its kv_cache "f16", context 32768 and
// full_gpu true to reappear in the probe's answer and in the stored measured recipe. Its verified
// true contrasts with the stored entry's false.
const std::string kFirstRecipe =
    R"({"name": "Other", "file": "other.gguf", "kv_cache": "f16", "context": 32768, "full_gpu": true,)"
    R"( "verified": true})";

// 48 words: the fake answers them as 48 tokens and stops.
std::string answer_of_48_tokens() {
    std::string text;
    // Gives "1 2 3 … 48": one space between numbers and none before the first.
    for (int i = 1; i <= 48; ++i) text += (i > 1 ? " " : "") + std::to_string(i);
    return text;
}

// Each test gets a fresh app-data folder, the fake linked in as the tools folder's llama-server,
// two model files, a one-recipe catalogue, environment variables pointing Kelno at them, and a
// signed-in session. session_ is declared after app because it is built from it, and members
// initialise in declaration order.
class ModelProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT failing in SetUp skips the test body, so no test runs without its folder.
        ASSERT_TRUE(appdata_.open("kelno-probe"));
        const fs::path tools = appdata_.dir() / "tools";
        fs::create_directories(tools / "llama");
        // The fake is linked in under the llama/llama-server name inside the tools folder, so the
        // probe launches it as that folder's build.
        fs::create_symlink(fake_llama_path(), tools / "llama" / "llama-server");
        // The machine folder serves as both the sys and proc roots for hardware detection.
        fs::create_directories(appdata_.dir() / "machine");
        write_gguf(appdata_.dir() / "models" / "tiny.gguf");
        write_gguf(appdata_.dir() / "models" / "other.gguf");
        // The catalogue lives at the app-data root, not in dir(). The user store the tests inspect
        // (recipes.user.json) is read from that same root.
        write_file(appdata_.root() / "recipes.json", catalog_with(kFirstRecipe));
        // Held in env_ so the variables stay set for the whole test; TearDown's env_.clear()
        // restores them.
        env_.push_back(std::make_unique<ScopedEnv>("KELNO_BIN_DIR", tools.string()));
        env_.push_back(std::make_unique<ScopedEnv>("KELNO_MODELS_DIR", (appdata_.dir() / "models").string()));
        // The fake appends each request it receives to this file, where requests_in reads them
        // back.
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_LLAMA_REQUEST_LOG", request_log().string()));
        app.states.profile.sources.sys_root = appdata_.dir() / "machine";
        app.states.profile.sources.proc_root = appdata_.dir() / "machine";
        // This path names a file the fixture never creates, so no nvidia-smi is found.
        app.states.profile.sources.nvidia_smi = appdata_.dir() / "machine" / "no-nvidia-smi";
        // The chat model and the probe's own copy get separate free ports. expect_server_gone
        // looks only at the probe's port.
        app.states.sidecar.chat_port = static_cast<std::uint16_t>(free_port());
        app.states.sidecar.probe_port = static_cast<std::uint16_t>(free_port());
        app.states.sidecar.limits = short_limits();
        // The probe refuses without a signed-in account, so every test starts as "u1".
        ASSERT_TRUE(session_.begin("u1"));
    }
    // The session ends first and any held chat server is stopped next, before the folder that
    // holds its model file is closed.
    void TearDown() override {
        session_.end();
        engine::stop_sidecar(app.states.sidecar);
        env_.clear();
        appdata_.close();
    }

    // Sends {"name": name} to the model_probe command and returns the raw result, whether answer
    // or error.
    CommandResult probe(const std::string& name = "tiny.gguf") {
        return run_command(engine::model_probe_command_entries(), app, "model_probe",
                           Json{{"name", name}}.dump());
    }
    fs::path request_log() const { return appdata_.dir() / "requests.jsonl"; }
    fs::path user_store() const { return appdata_.root() / "recipes.user.json"; }
    std::uint16_t probe_port() const { return app.states.sidecar.probe_port; }
    // Nothing of the probe is left: its port is free and no server runs.
    void expect_server_gone() const {
        // The port counts as free when engine::usable_port hands back that same port.
        EXPECT_TRUE(port_free(probe_port()));
        // children_named also counts zombies, so this fails too when the probe's server ended but
        // was never reaped.
        EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{});
    }

    App app;
    TempAppdata appdata_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    TestSession session_{app};
};

// The fake answers 48 tokens at 24 per second and reports no timings. The probe must therefore
// derive the speed from the token count and the elapsed time.
TEST_F(ModelProbeTest, SpeedFromTokensAndTimeIsStoredAsAMeasuredRecipe) {
    ScopedEnv answer("FAKE_LLAMA_ANSWER", answer_of_48_tokens());
    ScopedEnv pace("FAKE_LLAMA_TOKENS_PER_SECOND", "24");
    ScopedEnv no_timings("FAKE_LLAMA_NO_TIMINGS", "1");
    const Json result = parsed_answer<Json>("model_probe", probe());

    std::vector<std::string> keys;
    // ordered_json keeps insertion order, so this checks the answer's key order as well as its key
    // set.
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tokS", "context", "kvCache", "recipe"}));
    // 48 tokens over about 2 s (the paced gaps, plus the request's own overhead).
    EXPECT_GT(result["tokS"].get<double>(), 20.0);
    EXPECT_LT(result["tokS"].get<double>(), 25.0);
    // The tier's first recipe lends its cache, context and GPU flag.
    EXPECT_EQ(result["context"], 32768);
    EXPECT_EQ(result["kvCache"], "f16");
    // The new recipe's name is the model file name plus the " (автоподбор)" suffix.
    EXPECT_EQ(result["recipe"], "tiny.gguf (автоподбор)");
    expect_server_gone();

    // The one chat request after the readiness check is the fixed question.
    const auto requests = requests_in(request_log());
    // The chat request is the last entry logged, after the readiness check.
    ASSERT_FALSE(requests.empty());
    const nlohmann::json& asked = requests.back();
    EXPECT_EQ(asked["path"], "/v1/chat/completions");
    // Both sides are parsed before comparing, so key order and spacing are ignored. The probe asks
    // with max_tokens 64, temperature 0 and no streaming.
    EXPECT_EQ(nlohmann::json::parse(asked["body"].get<std::string>()),
              nlohmann::json::parse(R"({"messages":[{"role":"user","content":)"
                                    R"("Перечисли числа от 1 до 24 через запятую, без пояснений."}],)"
                                    R"("max_tokens":64,"temperature":0.0,"stream":false})"));

    // A successful probe writes exactly one entry to the user store. It lands under T1, is marked
    // unverified, and carries the same speed it answered with.
    const auto store = recipes::load_user_recipes(read_file(user_store()));
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->recipes.size(), 1u);
    const auto& entry = store->recipes.front();
    EXPECT_EQ(entry.tier, "T1");
    EXPECT_EQ(entry.recipe.file, "tiny.gguf");
    EXPECT_TRUE(entry.recipe.full_gpu);
    EXPECT_FALSE(entry.recipe.verified);
    EXPECT_EQ(entry.recipe.note, "параметры профиля, скорость измерена проверкой");
    // tok_s is an optional float. The answer's double is narrowed to float and compared with float
    // tolerance.
    EXPECT_FLOAT_EQ(*entry.recipe.tok_s, result["tokS"].get<float>());

    // The catalogue now lists the measurement for the tier.
    const auto catalog = recipes::load_recipe_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    const auto tier = catalog->recipes_for_tier(profile::Tier::T1);
    // The tier lists two recipes: the catalogue's Other first, then the measured recipe after it.
    ASSERT_EQ(tier.size(), 2u);
    EXPECT_EQ(tier[1].name, "tiny.gguf (автоподбор)");
}

// Without FAKE_LLAMA_NO_TIMINGS the fake reports its own timings. The probe answers that figure
// rather than one derived from elapsed time.
TEST_F(ModelProbeTest, TheServersOwnSpeedWins) {
    ScopedEnv answer("FAKE_LLAMA_ANSWER", "a b c d");
    const Json result = parsed_answer<Json>("model_probe", probe("other.gguf"));
    // The fake generates without pause, far faster than the elapsed-time figure.
    EXPECT_GT(result["tokS"].get<double>(), 100.0);
    expect_server_gone();
}

TEST_F(ModelProbeTest, FailuresLeaveNoServerAndNoStore) {
    // The expected error text quotes only the first 300 of these 400 characters.
    const std::string long_body(400, 'x');
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string name;
        std::string error;
    };
    // Rows cover a 503 whose long body is quoted cut to 300 characters, an answer with neither
    // timings nor usage, a file absent from the models folder (the error carries its full path),
    // and a name containing "..".
    const std::vector<Row> rows = {
        {"a refused request",
         {{"FAKE_LLAMA_503_AFTER", "1"}, {"FAKE_LLAMA_503_BODY", long_body}},
         "tiny.gguf",
         "модель ответила 503 Service Unavailable: " + long_body.substr(0, 300)},
        {"neither tokens nor time",
         {{"FAKE_LLAMA_NO_TIMINGS", "1"}, {"FAKE_LLAMA_NO_USAGE", "1"}},
         "tiny.gguf",
         "модель не сообщила ни токенов, ни времени"},
        {"a missing file",
         {},
         "absent.gguf",
         "модель не найдена: " + (appdata_.dir() / "models" / "absent.gguf").string()},
        {"a path instead of a name", {}, "../tiny.gguf", "недопустимое имя файла модели: ../tiny.gguf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // These ScopedEnv objects die at the end of each iteration, so one row's variables never
        // reach the next row.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        EXPECT_EQ(error_text("model_probe", probe(row.name)), row.error);
        expect_server_gone();
        // No failure may create the user store.
        EXPECT_FALSE(fs::exists(user_store()));
    }
}

// start_model launches the chat server on chat_port. While it runs, the probe is refused before it
// binds the probe port.
TEST_F(ModelProbeTest, RefusedWhileTheChatModelRunsAndWhenSignedOut) {
    ASSERT_TRUE(run_command(engine::model_command_entries(), app, "start_model", "{}"));
    EXPECT_EQ(error_text("model_probe", probe()),
              "остановите запущенную модель: проверка поднимает свою копию");
    EXPECT_TRUE(port_free(probe_port()));
    // With the chat model stopped, the ended session is the only reason left for the next refusal.
    engine::stop_sidecar(app.states.sidecar);
    session_.end();
    EXPECT_EQ(error_text("model_probe", probe()), "требуется вход в Kelno");
    // Neither refusal writes a user store.
    EXPECT_FALSE(fs::exists(user_store()));
}

}  // namespace
}  // namespace kelno::test
