// The model library through the real command entries: what the list shows,
// choosing and deleting models, and the refusals of names from the page.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "engine/model_state.hpp"
#include "model_hashes/hash_store.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test gets fresh appdata and a session for user "u1". No models folder exists until a
// command or put() creates it.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-library"));
        ASSERT_TRUE(session_.begin("u1"));
    }
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    CommandResult run(std::string_view name, const Json& payload = Json::object()) {
        return test::run_command(commands::implemented_entries(), app_, name, payload.dump());
    }
    Json list() { return test::parsed_answer<Json>("models_list", run("models_list")); }
    fs::path models() const { return appdata_.root() / "models"; }
    // By default this writes the 4-byte text "GGUF". Tests that check sizes or verification pass
    // their own bytes.
    void put(const std::string& name, const std::string& bytes = "GGUF") {
        test::write_file(models() / name, bytes);
    }

    static std::vector<std::string> names(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["name"]);
        return out;
    }
    // This collects the names of rows whose "active" flag is true. The tests expect at most one.
    static std::vector<std::string> active(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) {
            if (r["active"]) out.push_back(r["name"]);
        }
        return out;
    }

    // This is declared before app_, as in the import tests, so the library resolves under the
    // appdata root.
    test::ScopedEnv models_env_{"KELNO_MODELS_DIR", static_cast<const char*>(nullptr)};
    App app_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
};

TEST_F(LibraryTest, ListShowsOnlyGgufFilesSortedWithTheirRecordedDigests) {
    // A missing folder is made and lists empty.
    EXPECT_EQ(list(), Json::array());
    // The first list call created the missing models folder.
    EXPECT_TRUE(fs::is_directory(models()));

    // All seven get the same 8 bytes. ".gguf" with no stem, "model.GGUF", "notes.txt" and the
    // ".part" file stay out of the list, while "x.tar.gguf" is listed.
    for (const char* n :
         {"b.gguf", "A.gguf", "notes.txt", "model.GGUF", ".gguf", "model.gguf.part", "x.tar.gguf"})
        put(n, "GGUF1234");
    // "a.gguf" is 6 bytes, which matches its recorded size of 6. "A.gguf" is 8 bytes, but its
    // record says 7.
    put("a.gguf", "GGUF12");
    const std::string digest(64, 'c');
    ASSERT_TRUE(model_hashes::record_model_hash(appdata_.root(), "a.gguf", digest, 6, "local"));
    ASSERT_TRUE(model_hashes::record_model_hash(appdata_.root(), "A.gguf", digest, 7, "local"));

    const Json rows = list();
    // Byte order puts "A.gguf" first, because upper-case letters sort before lower-case.
    EXPECT_EQ(names(rows), (std::vector<std::string>{"A.gguf", "a.gguf", "b.gguf", "x.tar.gguf"}));
    EXPECT_EQ(rows[1], (Json{{"name", "a.gguf"},
                             {"path", (models() / "a.gguf").string()},
                             {"sizeBytes", 6},
                             {"active", false},
                             {"supported", false},
                             {"sha256", digest},
                             {"digestVerified", true}}));
    // A recorded size that no longer matches: the digest shows, unverified.
    EXPECT_EQ(rows[0]["sha256"], digest);
    // A size mismatch still shows the recorded digest but clears verification.
    EXPECT_EQ(rows[0]["digestVerified"], false);
    // "b.gguf" has no journal entry, so its digest is null and unverified.
    EXPECT_TRUE(rows[2]["sha256"].is_null());
    EXPECT_EQ(rows[2]["digestVerified"], false);
    // Keys in their order.
    EXPECT_TRUE(run("models_list")->starts_with(R"([{"name":"A.gguf","path":)"));
    // This checks the serialized text directly, because the parsed JSON comparison above ignores
    // key order.
    EXPECT_TRUE(run("models_list")->find(R"("sizeBytes":8,"active":false,"supported":false,"sha256":")") !=
                std::string::npos);
}

TEST_F(LibraryTest, SetActiveMarksOneRowAndRefusesNamesOutsideTheLibrary) {
    put("a.gguf");
    put("b.gguf");
    put("model.txt");
    // Setting the active model answers the whole list with the active flags already updated.
    const Json rows = test::parsed_answer<Json>("set", run("model_set_active", {{"name", "b.gguf"}}));
    EXPECT_EQ(active(rows), std::vector<std::string>{"b.gguf"});
    EXPECT_EQ(active(list()), std::vector<std::string>{"b.gguf"});

    // This real .gguf file sits one level above the models folder. "../x.gguf" must be refused as
    // a name rather than reaching it.
    test::write_file(appdata_.root() / "x.gguf", "GGUF");  // beside the models folder
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"../x.gguf", "недопустимое имя модели"}, {"a\\b.gguf", "недопустимое имя модели"},
        {"C:x.gguf", "недопустимое имя модели"},  {"..", "недопустимое имя модели"},
        {"model.txt", "модель не найдена"},       {"", "модель не найдена"},
        {"missing.gguf", "модель не найдена"},    {" a.gguf", "модель не найдена"},
    };
    // Path-like names are invalid. A non-.gguf file, an empty name, a missing file and a name with
    // a leading space are "not found", because this command does not trim.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::error_text("set", run("model_set_active", {{"name", c.name}})), c.error);
    }
    // No refusal changed the active choice.
    EXPECT_EQ(active(list()), std::vector<std::string>{"b.gguf"});
}

TEST_F(LibraryTest, DeleteRefusesTheRunningActiveModelAndDeletesItAfterTheStop) {
    put("x.gguf");
    put("x.gguf.part", "partial");
    put("y.gguf");
    ASSERT_TRUE(model_hashes::record_model_hash(appdata_.root(), "x.gguf", std::string(64, 'a'), 4, "local"));
    ASSERT_TRUE(run("model_set_active", {{"name", "x.gguf"}}));
    // The running state is set directly in the app's model state, with no engine process behind
    // it. The delete check reads only that state.
    auto& model = app_.state<engine::ModelState>();
    engine::ModelStatus running;
    running.running = true;
    engine::store_status(model, running);

    // The padded name is trimmed to the active "x.gguf", which is refused while it runs.
    EXPECT_EQ(test::error_text("delete", run("model_delete", {{"name", " x.gguf\t"}})),
              "сначала остановите модель, затем удалите файл");
    EXPECT_TRUE(fs::exists(models() / "x.gguf"));
    // Another model goes while the active one runs.
    EXPECT_EQ(names(test::parsed_answer<Json>("delete y", run("model_delete", {{"name", "y.gguf"}}))),
              std::vector<std::string>{"x.gguf"});

    // Once the state no longer reports running, the active model may be deleted.
    engine::clear_status(model);
    const Json rows = test::parsed_answer<Json>("delete x", run("model_delete", {{"name", " x.gguf\t"}}));
    EXPECT_EQ(rows, Json::array());
    EXPECT_FALSE(fs::exists(models() / "x.gguf"));
    // The ".part" file beside the model is removed along with it.
    EXPECT_FALSE(fs::exists(models() / "x.gguf.part"));
    // The active model is cleared; the journal keeps its entry.
    put("x.gguf");
    // The file was put back, but it is no longer active. Deleting cleared the choice rather than
    // only hiding it.
    EXPECT_EQ(active(list()), std::vector<std::string>{});
    // Deleting a model leaves its journal entry in place.
    EXPECT_TRUE(model_hashes::lookup_model_hash(appdata_.root(), "x.gguf"));

    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"", "недопустимое имя модели"},          {"  ", "недопустимое имя модели"},
        {"../x.gguf", "недопустимое имя модели"}, {"x.GGUF", "недопустимое имя модели"},
        {"..", "недопустимое имя модели"},        {"nope.gguf", "модель nope.gguf не найдена"},
    };
    // A name of spaces only trims to empty, which is invalid. The upper-case extension is invalid
    // here as well. A valid missing name is echoed in its error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::error_text("delete", run("model_delete", {{"name", c.name}})), c.error);
    }
    // A NUL would cut the name short: "x" is not the file asked for.
    put("x", "not a model");
    // A file named "x" exists. If the name were cut at the NUL, the delete would remove it.
    EXPECT_EQ(test::error_text("nul", run("model_delete", {{"name", std::string("x\0.gguf", 7)}})),
              "недопустимое имя модели");
    EXPECT_TRUE(fs::exists(models() / "x.gguf"));
    EXPECT_TRUE(fs::exists(models() / "x"));
}

TEST_F(LibraryTest, FolderCommandsAnswerThePath) {
    // The models folder path is answered as a JSON string.
    const Json path = (models()).string();
    EXPECT_EQ(test::parsed_answer<Json>("dir", run("models_directory")), path);
    // Asking for the path alone does not create the folder, unlike models_list.
    EXPECT_FALSE(fs::exists(models()));  // not made by models_directory
    // No window host in this build.
    EXPECT_EQ(test::error_text("window", run("models_open_window")),
              "не удалось открыть окно моделей: окна недоступны");
}

}  // namespace
}  // namespace kelno::chat
