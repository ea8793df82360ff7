// Import, add and re-hash through the real command entries: the refusals
// that write nothing, a repeated import that copies nothing, a copy cut
// short that leaves no model under its name, and the journal entries.

#include "model_import/import.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "foundation/digest.hpp"
#include "model_hashes/hash_store.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::model_import {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The model bytes start with the four-byte "GGUF" signature that import checks. Beyond that, the
// tests only copy them and compare their hash.
const std::string kModel = "GGUF\x03\x00\x00\x00 a tiny model";

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-import"));
        ASSERT_TRUE(session_.begin("u1"));
        src_ = appdata_.dir() / "src";
        fs::create_directories(src_);
    }
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    // Commands go through the same entry table the app uses. The payload is passed as serialized
    // JSON text.
    CommandResult run(std::string_view name, const Json& payload) {
        return test::run_command(commands::implemented_entries(), app_, name, payload.dump());
    }
    CommandResult import(const fs::path& p) { return run("model_import", {{"path", p.string()}}); }
    fs::path models() const { return appdata_.root() / "models"; }
    fs::path source(const std::string& name, const std::string& bytes = kModel) {
        test::write_file(src_ / name, bytes);
        return src_ / name;
    }
    // The error_code form means a models folder that does not exist yet lists as empty instead of
    // throwing.
    std::vector<std::string> library_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(models(), ec)) out.push_back(e.path().filename());
        std::ranges::sort(out);
        return out;
    }

    // Members are built in declaration order and destroyed in reverse. The variable is set up
    // before app_ and the appdata, and it is put back after they are gone. With it unset, the
    // library is the appdata's "models" folder.
    test::ScopedEnv models_env_{"KELNO_MODELS_DIR", static_cast<const char*>(nullptr)};
    App app_;
    test::TempAppdata appdata_;
    // session_ takes app_ by reference, so app_ must be declared above it.
    test::TestSession session_{app_};
    fs::path src_;
};

TEST_F(ImportTest, RefusedFilesWriteNothing) {
    // A folder with a .gguf name is refused with the same "not found" message as a path that does
    // not exist.
    fs::create_directories(src_ / "folder.gguf");
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {src_ / "none.gguf", "файл не найден: " + (src_ / "none.gguf").string()},
        {src_ / "folder.gguf", "файл не найден: " + (src_ / "folder.gguf").string()},
        {source("notes.txt"), "нужен файл .gguf"},
        {source("qwen3-8b-00001-of-00003.gguf"),
         "это часть разрезанного GGUF. Скопируйте все части в папку моделей вручную или скачайте одним "
         "файлом."},
        {source("x.gguf", "GGML and more"), "это не GGUF: в начале файла нет сигнатуры GGUF"},
        {source("short.gguf", "GGU"), "не удалось прочитать начало файла: файл короче 4 байт"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The cases cover a missing path, a folder, a wrong extension, a split-part name such as
        // "-00001-of-00003", a wrong signature, and a file shorter than the four signature bytes.
        EXPECT_EQ(test::error_text("import", import(c.path)), c.error);
        // Nothing reaches the library after any refusal, and the models folder may not even exist.
        EXPECT_EQ(library_files(), std::vector<std::string>{});
    }
}

TEST_F(ImportTest, ImportCopiesOnceAndAnswersTheSameDetailsAgain) {
    // An upper-case ".GGUF" is accepted by import, and the library copy keeps the name exactly as
    // given.
    const fs::path from = source("Model.GGUF");
    const Json expected = {{"file", "Model.GGUF"},
                           {"path", (models() / "Model.GGUF").string()},
                           {"size", kModel.size()},
                           {"sha256", sha256_hex(kModel)}};
    // The answer carries the library file name, its full path, its byte size and its SHA-256 hex
    // digest.
    EXPECT_EQ(test::parsed_answer<Json>("first", import(from)), expected);
    EXPECT_EQ(test::read_file(models() / "Model.GGUF"), kModel);
    struct stat first {};
    ASSERT_EQ(::stat((models() / "Model.GGUF").c_str(), &first), 0);

    EXPECT_EQ(test::parsed_answer<Json>("again", import(from)), expected);
    struct stat second {};
    ASSERT_EQ(::stat((models() / "Model.GGUF").c_str(), &second), 0);
    // The same inode shows the second import found the existing file and did not write a new one
    // in its place.
    EXPECT_EQ(first.st_ino, second.st_ino);  // not copied again
    // The library file itself hashes in place.
    EXPECT_EQ(test::parsed_answer<Json>("in place", import(models() / "Model.GGUF")), expected);
    // Only lower-case .gguf is listed; an import records no digest.
    EXPECT_EQ(test::parsed_answer<Json>("list", run("models_list", Json::object())), Json::array());
    // The list shows only lower-case ".gguf" names, so "Model.GGUF" is absent from the answer
    // above. Import writes no journal entry, so no digest is recorded here.
    EXPECT_FALSE(model_hashes::lookup_model_hash(appdata_.root(), "Model.GGUF"));

    // Another file of the same name and another size is refused.
    const fs::path other = src_ / "other";
    // The name is the same but the file is four bytes longer. The size difference is what triggers
    // the refusal, and the library copy keeps its original bytes.
    test::write_file(other / "Model.GGUF", kModel + "more");
    EXPECT_EQ(test::error_text("other", import(other / "Model.GGUF")),
              "файл Model.GGUF уже есть в библиотеке другого размера. Удалите его в «Библиотеке» и повторите "
              "импорт.");
    EXPECT_EQ(test::read_file(models() / "Model.GGUF"), kModel);
    EXPECT_EQ(library_files(), std::vector<std::string>{"Model.GGUF"});
}

TEST_F(ImportTest, CopyCutShortLeavesNoModelUnderItsName) {
    // A failed copy: its temporary name is taken by a folder.
    fs::create_directories(models() / ".import-x.gguf.tmp" / "inside");
    // Copies go through a temporary file named ".import-<name>.tmp" in the models folder. A
    // non-empty folder taking that name makes the copy fail before any model appears.
    const std::string error = test::error_text("blocked", import(source("x.gguf")));
    EXPECT_TRUE(error.starts_with("не удалось скопировать модель: ")) << error;
    EXPECT_FALSE(fs::exists(models() / "x.gguf"));
    // The blocking folder is removed so it does not interfere with the rest of the test.
    fs::remove_all(models() / ".import-x.gguf.tmp");

    // A killed import: a large source, the importing process killed as soon
    // as its temporary file appears.
    const fs::path big = src_ / "big.gguf";
    test::write_file(big, "GGUF");
    // 256u << 20 is 268435456 bytes (256 MiB). That is large enough for the copy to still be
    // running when the kill arrives. Only the first four bytes need to be the signature.
    fs::resize_file(big, 256u << 20);
    const fs::path dir = models();
    // The import runs in a forked child so that SIGKILL stops only that copy. _exit in the child
    // skips the test framework's teardown and destructors, which belong to the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)import_model(big, dir);
        ::_exit(0);
    }
    const fs::path temp = dir / ".import-big.gguf.tmp";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop polls every 200 microseconds for up to 20 seconds. It stops once either the
    // temporary file or the final file exists.
    while (!fs::exists(temp) && !fs::exists(dir / "big.gguf") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the child had already finished, the kill would prove nothing about an interrupted copy,
    // so the test fails.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it was killed";
    EXPECT_FALSE(fs::exists(dir / "big.gguf"));

    // The next import replaces the leftover and completes.
    test::write_file(big, kModel);
    // The source is rewritten with the small model. The directory listing then holds only
    // "big.gguf", which shows that the leftover temporary file was replaced rather than left
    // beside it.
    EXPECT_EQ(test::parsed_answer<Json>("after", import(big))["sha256"], sha256_hex(kModel));
    EXPECT_EQ(library_files(), (std::vector<std::string>{"big.gguf"}));
}

TEST_F(ImportTest, AddRecordsLocalDigestAndRefusesASecondAdd) {
    const fs::path from = source("x-00001-of-00002.gguf");
    // The path is wrapped in spaces and a newline, which add trims. A split-part name that import
    // refuses is accepted by add.
    const Json rows =
        test::parsed_answer<Json>("add", run("model_add", {{"path", "  " + from.string() + "\n"}}));
    // Add answers with the library rows, and this new model is the only one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "x-00001-of-00002.gguf");
    EXPECT_EQ(rows[0]["sha256"], sha256_hex(kModel));
    EXPECT_EQ(rows[0]["digestVerified"], true);
    // Add records its digest in the journal with source "local".
    EXPECT_EQ(model_hashes::lookup_model_hash(appdata_.root(), "x-00001-of-00002.gguf")->source, "local");
    EXPECT_EQ(library_files(), std::vector<std::string>{"x-00001-of-00002.gguf"});

    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {from.string(), "модель x-00001-of-00002.gguf уже есть в библиотеке"},
        {source("notes.txt").string(), "нужен файл .gguf"},
        {" " + (src_ / "none.gguf").string(), "файл не найден: " + (src_ / "none.gguf").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(test::error_text("add", run("model_add", {{"path", c.path}})), c.error);
    }
    // Any letter case of the extension, no signature needed.
    EXPECT_TRUE(run("model_add", {{"path", source("Upper.GGUF", "no signature").string()}}));
    // Add required no signature and kept the upper-case extension in the file name.
    EXPECT_EQ(library_files(), (std::vector<std::string>{"Upper.GGUF", "x-00001-of-00002.gguf"}));
}

TEST_F(ImportTest, HashRecordsManualVerifyAndTheListTrustsIt) {
    // The file is written straight into the models folder, so model_hash finds it by name.
    test::write_file(models() / "x.gguf", kModel);
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"x.GGUF", "недопустимое имя модели"},
        {"", "недопустимое имя модели"},
        {"../x.gguf", "недопустимое имя модели"},
        {"missing.gguf", "модель не найдена"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::error_text("hash", run("model_hash", {{"name", c.name}})), c.error);
    }
    // None of the refusals created the journal file.
    EXPECT_FALSE(fs::exists(appdata_.root() / "models.lock.json"));

    // The padded name is trimmed, and the answer is the hex digest alone.
    EXPECT_EQ(test::parsed_answer<Json>("hash", run("model_hash", {{"name", " x.gguf "}})),
              sha256_hex(kModel));
    const auto entry = model_hashes::lookup_model_hash(appdata_.root(), "x.gguf");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->source, "manual-verify");
    EXPECT_EQ(entry->size_bytes, kModel.size());
    const Json rows = test::parsed_answer<Json>("list", run("models_list", Json::object()));
    // The recorded size equals the file size, so the list marks this digest as verified.
    EXPECT_EQ(rows[0]["digestVerified"], true);
}

}  // namespace
}  // namespace kelno::model_import
