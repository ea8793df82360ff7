// The launch preflight (the check itself and the preflight_model command)
// and the stop_generation command, through the real command entries.

#include "chat/preflight.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "core/account_scope.hpp"
#include "profile/store.hpp"
#include "settings/store.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using profile::Tier;

recipes::Recipe recipe(const std::string& name, const std::string& file) {
    recipes::Recipe r;
    r.name = name;
    r.file = file;
    r.context = 4096;
    return r;
}

class PreflightTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-preflight"));
        dir_ = appdata_.dir();
        fs::create_directories(tools());
        fs::create_directories(models());
        fs::create_directories(dir_ / "hw" / "sys");
        fs::create_directories(dir_ / "hw" / "proc");
        bin_.emplace("KELNO_BIN_DIR", tools().string());
        models_env_.emplace("KELNO_MODELS_DIR", models().string());
        profile::HardwareSources hw;
        hw.sys_root = dir_ / "hw" / "sys";
        hw.proc_root = dir_ / "hw" / "proc";
        hw.nvidia_smi = dir_ / "no-nvidia-smi";
        hw.pci_ids = {};
        app_.states.profile.sources = hw;
    }
    void TearDown() override {
        session_.end();
        bin_.reset();
        models_env_.reset();
        appdata_.close();
    }

    fs::path tools() const { return dir_ / "tools"; }
    fs::path models() const { return dir_ / "models"; }
    fs::path server() const { return tools() / "llama" / "llama-server"; }

    CommandResult run(std::string_view name) {
        return test::run_command(commands::implemented_entries(), app_, name, "{}");
    }

    App app_;
    fs::path dir_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
    std::optional<test::ScopedEnv> bin_, models_env_;
};

// Each problem's "what", in the order reported.
std::vector<std::string> whats(const PreflightReport& r) {
    std::vector<std::string> out;
    for (const auto& p : r.problems) out.push_back(p.what);
    return out;
}

// Each case starts from an empty engine folder and an empty models folder, then runs the check for
// tier T3. The expected problems show the order: engine first, then one entry per missing recipe
// file in catalogue order, then the catalogue-wide problems.
TEST_F(PreflightTest, ProblemsComeInOrderEngineRecipesCatalogue) {
    // Only tier T3 is described, with three recipes whose files are a.gguf, b.gguf and c.gguf, so
    // each recipe's presence can be toggled on its own.
    recipes::Catalog three;
    three.profiles["T3"] = {
        "T3", "o/r", {recipe("first", "a.gguf"), recipe("second", "b.gguf"), recipe("third", "c.gguf")}};
    const recipes::Catalog no_tiers;
    recipes::Catalog other_tier;
    // Has recipes only for T1, so a T3 or T2 check finds its own tier empty while the catalogue as
    // a whole is not.
    other_tier.profiles["T1"] = {"T1", "o/r", {recipe("one", "a.gguf")}};

    const std::string no_engine = "не установлен движок llama.cpp";
    // One row per situation: which catalogue, whether the engine file exists, which model files
    // exist, the expected problem texts in order, and the expected usable recipe.
    const struct {
        const char* what;
        const recipes::Catalog& catalog;
        bool engine;
        std::vector<std::string> models;  // files present in the models folder
        std::vector<std::string> problems;
        std::optional<std::string> usable;
    } cases[] = {
        {"empty tools folder, first and third model missing",
         three,
         false,
         {"b.gguf"},
         {no_engine, "нет модели для рецепта «first»", "нет модели для рецепта «third»"},
         "first"},
        {"engine there, no model at all",
         three,
         true,
         {},
         {"нет модели для рецепта «first»", "нет модели для рецепта «second»",
          "нет модели для рецепта «third»"},
         "first"},
        {"everything there", three, true, {"a.gguf", "b.gguf", "c.gguf"}, {}, "first"},
        {"no tiers at all",
         no_tiers,
         false,
         {},
         {no_engine, "нет рецептов для профиля T3", "каталог рецептов пуст"},
         std::nullopt},
        {"only another tier", other_tier, true, {"a.gguf"}, {"нет рецептов для профиля T3"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are wiped on every pass, so files written for an earlier case never count
        // in a later one.
        fs::remove_all(tools() / "llama");
        fs::remove_all(models());
        fs::create_directories(models());
        // An empty file is enough for the engine to count as present.
        if (c.engine) test::write_file(server(), "");
        for (const auto& m : c.models) test::write_file(models() / m, "");
        const PreflightReport r = preflight_check(Tier::T3, c.catalog, models());
        EXPECT_EQ(whats(r), c.problems);
        // usable_recipe is "first" even in the first case, where only b.gguf exists. It names the
        // first recipe of the tier whether or not its file is there, and is empty only when the
        // tier has no recipes.
        EXPECT_EQ(r.usable_recipe, c.usable);
        EXPECT_EQ(r.models_dir, models().string());
    }

    // The whole answer, its three texts for each problem.
    fs::remove_all(tools() / "llama");
    // The last loop case left the engine and a.gguf in place. Removing both and writing b.gguf and
    // c.gguf leaves exactly two problems: the engine and the recipe "first".
    fs::remove(models() / "a.gguf");
    test::write_file(models() / "b.gguf", "");
    test::write_file(models() / "c.gguf", "");
    // nlohmann::json keeps object keys sorted, so this dump is alphabetical. It is only compared
    // after parsing. The raw-text checks below pin the order the real answer uses: problems, then
    // usable_recipe, then models_dir.
    const std::string expected = Json{
        {"problems",
         {{{"what", no_engine},
           {"why", "файл " + server().string() + " не найден. Поиск шёл: " + tools().string()},
           {"how",
            "движок ставится вместе с приложением. Если вы переносили папку вручную, верните llama рядом "
            "с программой"}},
          {{"what", "нет модели для рецепта «first»"},
           {"why", "не найден файл a.gguf\n  ожидался: " + (models() / "a.gguf").string() +
                       "\n  папка моделей: " + models().string()},
           {"how", "нажмите «Скачать модель», приложение проверит сводку файла после загрузки"}}}},
        {"usable_recipe", "first"},
        {"models_dir",
         models().string()}}.dump();
    const std::string got = preflight_report_json(preflight_check(Tier::T3, three, models()));
    EXPECT_EQ(Json::parse(got), Json::parse(expected));
    EXPECT_TRUE(got.starts_with(R"({"problems":[{"what":)")) << got;
    EXPECT_NE(got.find(R"(],"usable_recipe":"first","models_dir":)"), std::string::npos) << got;

    // Recipes of an empty tier: the catalogue has tiers, so only the tier is named.
    const PreflightReport empty = preflight_check(Tier::T2, other_tier, models());
    // For T2 against a catalogue that has T1, the last problem explains the empty tier. No
    // empty-catalogue problem is added, unlike the no-tiers case.
    EXPECT_EQ(empty.problems.back().why,
              "в каталоге для этого профиля не описана ни одна комбинация кванта, KV-кэша и контекста");
    EXPECT_EQ(empty.problems.back().how, "выберите профиль вручную или обновите каталог рецептов");
}

TEST_F(PreflightTest, TheCommandChecksTheForcedTierOrTrustsAnOutsideServer) {
    // Before any session begins, the command refuses with the sign-in error instead of checking
    // anything.
    EXPECT_EQ(test::error_text("preflight", run("preflight_model")), "требуется вход в Kelno");
    ASSERT_TRUE(session_.begin("u1"));
    auto scope = app_.account();
    ASSERT_TRUE(scope);

    // No catalogue to be read: its own error.
    fs::create_directories(appdata_.root() / "recipes.json");
    // A folder at the catalogue's path makes the read fail. The command reports the path together
    // with the operating system's message.
    EXPECT_EQ(test::error_text("preflight", run("preflight_model")),
              "не удалось прочитать " + (appdata_.root() / "recipes.json").string() +
                  ": Is a directory (os error 21)");
    fs::remove(appdata_.root() / "recipes.json");

    // Tier T4 has a verified recipe "big" (b.gguf) and an unverified one "bigger" (bb.gguf).
    test::write_file(appdata_.root() / "recipes.json", R"({
      "llama_cpp": {"repo": "r", "release": "b1", "asset_windows": "w", "asset_cudart": "c", "license": "MIT"},
      "profiles": {
        "T1": {"tier": "T1", "llm": "o/small", "recipes": [{"name": "small", "file": "s.gguf", "context": 4096, "verified": true}]},
        "T4": {"tier": "T4", "llm": "o/big", "recipes": [
          {"name": "big", "file": "b.gguf", "context": 32768, "verified": true},
          {"name": "bigger", "file": "bb.gguf", "context": 32768, "verified": false}]}}})");
    // The fake machine rates T1; the user forced T4.
    ASSERT_TRUE(profile::force_tier(app_.states.profile, **scope, Tier::T4));
    // Only bb.gguf exists. The report names just the engine and "big", and usable_recipe is still
    // "big" although its file is missing.
    test::write_file(models() / "bb.gguf", "");
    Json report = test::parsed_answer<Json>("preflight", run("preflight_model"));
    std::vector<std::string> problems;
    for (const auto& p : report["problems"]) problems.push_back(p["what"]);
    EXPECT_EQ(problems,
              (std::vector<std::string>{"не установлен движок llama.cpp", "нет модели для рецепта «big»"}));
    EXPECT_EQ(report["usable_recipe"], "big");
    EXPECT_EQ(report["models_dir"], models().string());

    // An outside server in use: nothing local is looked at.
    ASSERT_TRUE(settings::update_settings(**scope, [](settings::AppSettings& s) {
        s.external.enabled = true;
        s.external.url = " http://127.0.0.1:8000 ";
        s.external.model = "  ";
        return Status{};
    }));
    // No local problems are reported. usable_recipe is the trimmed address, because the model name
    // is blank, and models_dir is still filled in.
    EXPECT_EQ(test::answer_text("preflight", run("preflight_model")),
              R"({"problems":[],"usable_recipe":"http://127.0.0.1:8000","models_dir":)" +
                  Json(models().string()).dump() + "}");
    // An active engine profile is used even with the section switched off.
    ASSERT_TRUE(settings::update_settings(**scope, [](settings::AppSettings& s) {
        // The profile names a model, while the external section is switched off with an empty
        // model of its own.
        s.engine_profiles.push_back({"p1", "Profile", "vllm", "http://127.0.0.1:9000", "served-model", 0});
        s.active_engine_profile = "p1";
        s.external = {false, "vllm", "http://127.0.0.1:9000", "", "served-model", 0};
        return Status{};
    }));
    // With the active profile set, its model name is what the command reports.
    EXPECT_EQ(test::parsed_answer<Json>("preflight", run("preflight_model"))["usable_recipe"],
              "served-model");
    ASSERT_TRUE(settings::update_settings(**scope, [](settings::AppSettings& s) {
        s.active_engine_profile.reset();
        return Status{};
    }));
    // The expected two problems are the missing engine and the missing b.gguf for "big", the same
    // as before any outside server was set.
    EXPECT_EQ(test::parsed_answer<Json>("preflight", run("preflight_model"))["problems"].size(), 2u)
        << "neither a profile nor the section: the local checks again";
}

TEST_F(PreflightTest, StopGenerationReachesOnlyTheRunningGenerations) {
    EXPECT_EQ(test::error_text("stop", run("stop_generation")), "требуется вход в Kelno");
    ASSERT_TRUE(session_.begin("u1"));
    auto scope = app_.account();
    ASSERT_TRUE(scope);

    // Two live tasks of different kinds on the same account, so the command can be seen to reach
    // only the generation task.
    AccountTask running = (*scope)->start_task(AccountScope::TaskKind::Generation);
    AccountTask other_work = (*scope)->start_task(AccountScope::TaskKind::Work);
    // The command answers null, and calling it again with the request already made still succeeds.
    EXPECT_EQ(test::answer_text("stop", run("stop_generation")), "null");
    EXPECT_EQ(test::answer_text("stop again", run("stop_generation")), "null");
    EXPECT_TRUE(running.stop_requested());
    EXPECT_FALSE(other_work.stop_requested());

    // A stop while nothing streams does not cut the next answer short.
    AccountTask next = (*scope)->start_task(AccountScope::TaskKind::Generation);
    EXPECT_FALSE(next.stop_requested());
}

}  // namespace
}  // namespace kelno::chat
