#include "model_presets/presets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "app/app.hpp"
#include "model_configs/model_config.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::model_presets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kelno::test::ScopedEnv;

class Presets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-presets"));
        models_ = appdata_.dir() / "elsewhere";
        fs::create_directories(models_);
        models_env_.emplace("KELNO_MODELS_DIR", models_.string());
    }

    CommandResult call() {
        return kelno::test::run_command(presets_command_entries(), app_, "resources_models");
    }
    Json rows() { return kelno::test::parsed_answer<Json>("resources_models", call()); }
    std::set<std::string> installed() {
        std::set<std::string> ids;
        for (const auto& row : rows()) {
            if (row["installed"].get<bool>()) ids.insert(row["id"].get<std::string>());
        }
        return ids;
    }

    kelno::test::TempAppdata appdata_;
    fs::path models_;
    std::optional<ScopedEnv> models_env_;
    App app_;
    kelno::test::TestSession session_{app_};
};

TEST_F(Presets, AsksForTheLoginFirst) {
    EXPECT_EQ(kelno::test::error_text("resources_models", call()), "требуется вход в Kelno");
}

TEST_F(Presets, ARowIsWrittenWithItsThirteenKeysInOrder) {
    ASSERT_TRUE(session_.begin("u1"));
    const Json all = rows();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(
        all[0].dump(),
        R"({"id":"qwen3.6-35b-a3b-q4","name":"Qwen3.6 35B-A3B · UD-Q4_K_M",)"
        R"("description":"Эталон Kelno: агент, код, длинный контекст. 3B активных, эксперты можно держать в RAM.",)"
        R"("repo":"unsloth/Qwen3.6-35B-A3B-GGUF","file":"Qwen3.6-35B-A3B-UD-Q4_K_M.gguf","sizeMb":22135,)"
        R"("minVramGb":16,"installed":false,"reference":true,"family":"Qwen3.6",)"
        R"("role":"универсальная · агент · код","context":32768,"nCpuMoe":17})");
}

TEST_F(Presets, ReferenceRowsComeFirstAndAgreeWithTheBuiltInLaunchSettings) {
    ASSERT_TRUE(session_.begin("u1"));
    bool reference_group = true;
    for (const auto& row : rows()) {
        const std::string file = row["file"];
        const bool reference = row["reference"];
        EXPECT_TRUE(reference_group || !reference) << file << " after a row that is not a reference";
        reference_group = reference;
        const auto builtin = model_configs::builtin_model_config(file);
        ASSERT_EQ(builtin.has_value(), reference) << file;
        if (reference) {
            EXPECT_EQ(row["context"], builtin->context.value_or(0)) << file;
            EXPECT_EQ(row["nCpuMoe"], builtin->n_cpu_moe.value_or(0)) << file;
        } else {
            EXPECT_EQ(row["context"], 0) << file;
            EXPECT_EQ(row["nCpuMoe"], 0) << file;
            EXPECT_EQ(row["family"], "") << file;
            EXPECT_EQ(row["role"], "") << file;
        }
    }
}

TEST_F(Presets, InstalledMeansARegularFileOfThatNameFollowingLinks) {
    ASSERT_TRUE(session_.begin("u1"));
    EXPECT_EQ(installed(), std::set<std::string>{});

    // Present even when empty; a folder of a row's name does not count.
    kelno::test::write_file(models_ / "Qwen3-8B-Q4_K_M.gguf", "");
    fs::create_directory(models_ / "Qwen3-14B-Q4_K_M.gguf");
    EXPECT_EQ(installed(), std::set<std::string>{"qwen3-8b-q4"});

    // A link to a file counts; a dangling link and a link to a folder do not.
    kelno::test::write_file(appdata_.dir() / "real.gguf", "x");
    fs::create_symlink(appdata_.dir() / "real.gguf", models_ / "Qwen3.5-9B-Q4_K_M.gguf");
    fs::create_symlink(appdata_.dir() / "gone.gguf", models_ / "Qwen3-14B-Q3_K_M.gguf");
    fs::create_directory_symlink(appdata_.dir(), models_ / "gemma-4-26B-A4B-it-UD-IQ4_XS.gguf");
    EXPECT_EQ(installed(), (std::set<std::string>{"qwen3-8b-q4", "qwen3.5-9b-q4"}));
}

TEST_F(Presets, TheModelsFolderFollowsTheEnvironment) {
    ASSERT_TRUE(session_.begin("u1"));
    // The default folder holds the file; the one the variable names does not.
    kelno::test::write_file(appdata_.root() / "models" / "Qwen3-8B-Q4_K_M.gguf", "");
    EXPECT_EQ(installed(), std::set<std::string>{});
    models_env_.emplace("KELNO_MODELS_DIR", static_cast<const char*>(nullptr));
    EXPECT_EQ(installed(), std::set<std::string>{"qwen3-8b-q4"});
}

}  // namespace
}  // namespace kelno::model_presets
