// Re-examining listed runtimes, the refusal to delete one, and opening a
// runtime's folder only when it lies inside the runtimes folder (with a
// stand-in xdg-open on PATH that writes down what it was asked to open).

#include "engine/runtime_manage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_entries.hpp"
#include "profile/profile_env.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::engine {

// A check as its JSON answer in test failures.
void PrintTo(const RuntimeCheck& check, std::ostream* os) {
    *os << runtime_checks_json(std::span(&check, 1));
}

namespace {

namespace fs = std::filesystem;
using test::write_file;

// Builds a runtime row; path stays default and is set by the tests that need it.
RuntimeEntry row(std::string id, bool managed, std::optional<fs::path> executable, bool compatible,
                 RuntimeStatus status, std::vector<std::string> notes = {}) {
    RuntimeEntry e;
    e.id = std::move(id);
    e.managed = managed;
    e.executable = std::move(executable);
    e.compatible = compatible;
    e.status = status;
    e.notes = std::move(notes);
    return e;
}

TEST(RuntimeCheck, ReportsWhatKeepsEachRuntimeFromRunning) {
    test::TempAppdata dir;
    ASSERT_TRUE(dir.open("kelno-check"));
    // Four executables: a file, a missing path, a folder, and a link to the file.
    const fs::path present = dir.dir() / "a/llama-server";
    const fs::path gone = dir.dir() / "b/llama-server";
    const fs::path folder = dir.dir() / "c/llama-server";
    const fs::path linked = dir.dir() / "d/llama-server";
    write_file(present, "x");
    fs::create_directories(folder);
    fs::create_directories(linked.parent_path());
    fs::create_symlink(present, linked);
    const std::string cuda = "для CUDA требуется установить библиотеки NVIDIA";
    using S = RuntimeStatus;
    struct Case {
        RuntimeEntry row;
        RuntimeCheck expected;
    };
    // A managed row fails with an error when its executable is not a file, and a folder counts as
    // not found; a link to a file passes. A row listed as incompatible fails without an error. A
    // row with no executable passes with nothing checked. A legacy row gets a warning only for the
    // exact CUDA note text, and its compatibility follows the row's flag. checkedFiles holds the
    // executable whenever there is one.
    const Case cases[] = {
        {row("present", true, present, true, S::installed), {"present", true, {}, {}, {present.string()}}},
        {row("gone", true, gone, true, S::installed),
         {"gone", false, {"executable не найден: " + gone.string()}, {}, {gone.string()}}},
        {row("a folder", true, folder, true, S::installed),
         {"a folder", false, {"executable не найден: " + folder.string()}, {}, {folder.string()}}},
        {row("a link to a file", true, linked, true, S::installed),
         {"a link to a file", true, {}, {}, {linked.string()}}},
        {row("listed incompatible", true, present, false, S::incompatible),
         {"listed incompatible", false, {}, {}, {present.string()}}},
        {row("no server program", true, std::nullopt, true, S::installed),
         {"no server program", true, {}, {}, {}}},
        {row("legacy missing", false, std::nullopt, false, S::missing),
         {"legacy missing", false, {"legacy llama-server не найден"}, {}, {}}},
        {row("legacy without CUDA", false, present, false, S::incompatible, {"CUDA", cuda}),
         {"legacy without CUDA", false, {}, {"CUDA-библиотеки не установлены"}, {present.string()}}},
        {row("legacy warned", false, present, true, S::installed, {cuda}),
         {"legacy warned", true, {}, {"CUDA-библиотеки не установлены"}, {present.string()}}},
        // A managed row's notes are the list's business.
        {row("managed with a CUDA note", true, present, false, S::incompatible,
             {"требуются библиотеки CUDA"}),
         {"managed with a CUDA note", false, {}, {}, {present.string()}}},
    };
    std::vector<RuntimeEntry> rows;
    for (const auto& c : cases) rows.push_back(c.row);
    // With no id, every row is checked, in the order of the list.
    const auto all = check_runtimes(rows, std::nullopt);
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], cases[i].expected) << cases[i].row.id;

    // Only the rows with the id, byte for byte; every one of them.
    rows.push_back(row("gone", true, present, true, S::installed));
    // Filtering by id returns every matching row in list order: the first fails and the second
    // passes.
    const auto twins = check_runtimes(rows, "gone");
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_FALSE(twins[0].compatible);
    EXPECT_TRUE(twins[1].compatible);
    // An id that differs only in case matches nothing.
    EXPECT_TRUE(check_runtimes(rows, "Gone").empty());

    // The "gone" check on its own shows the JSON field names and order.
    EXPECT_EQ(runtime_checks_json(std::span(all).subspan(1, 1)),
              R"([{"runtimeId":"gone","compatible":false,"errors":["executable не найден: )" + gone.string() +
                  R"("],"warnings":[],"checkedFiles":[")" + gone.string() + R"("]}])");
}

TEST(RuntimeReveal, OnlyAFolderInsideTheRuntimesFolder) {
    test::TempAppdata dir;
    ASSERT_TRUE(dir.open("kelno-reveal"));
    const fs::path root = dir.dir() / "runtimes";
    const fs::path good = root / "llama.cpp/cpu/b1";
    const fs::path out = root / "llama.cpp/cpu/out";
    const fs::path sibling = dir.dir() / "runtimes-other/llama.cpp/cpu/b1";
    fs::create_directories(good);
    fs::create_directories(sibling);
    // out lies inside root but is a link to a folder outside it.
    fs::create_directory_symlink(sibling, out);
    // The runtimes folder reached through a link of its own is still itself.
    fs::create_directory_symlink(root, dir.dir() / "via-link");
    const fs::path through_link = dir.dir() / "via-link/llama.cpp/cpu/b1";

    std::vector<RuntimeEntry> rows{
        row("good", true, std::nullopt, true, RuntimeStatus::installed),
        row("out", true, std::nullopt, true, RuntimeStatus::installed),
        row("sibling", true, std::nullopt, true, RuntimeStatus::installed),
        row("removed", true, std::nullopt, true, RuntimeStatus::installed),
        row("legacy", false, std::nullopt, true, RuntimeStatus::installed),
        row("twin", true, std::nullopt, false, RuntimeStatus::corrupted),
        row("twin", true, std::nullopt, true, RuntimeStatus::installed),
        row("linked", true, std::nullopt, true, RuntimeStatus::installed),
    };
    // Paths are set after construction because row() takes none; "twin" appears twice with
    // different paths.
    rows[0].path = good;
    rows[1].path = out;
    rows[2].path = sibling;
    rows[3].path = root / "llama.cpp/cpu/removed";
    rows[4].path = dir.dir() / "tools";
    rows[5].path = out;
    rows[6].path = good;
    rows[7].path = through_link;

    struct Case {
        const char* id;
        fs::path root;
        Result<fs::path> expected;
    };
    const std::string outside = "runtime находится вне защищённой папки";
    // The answer is the row's own stored path, as "linked" shows, even when the check resolves it.
    // "out" and "sibling" resolve outside root, and a missing folder reports the ENOENT text. For
    // "twin", only the first matching row, which points at out, decides.
    const Case cases[] = {
        {"good", root, good},
        {"good", dir.dir() / "via-link", good},
        {"linked", root, through_link},
        {"out", root, fail(outside)},
        {"sibling", root, fail(outside)},
        {"removed", root, fail("папка runtime недоступна: " + os_error_text(ENOENT))},
        {"legacy", root, fail("legacy runtime нельзя удалить этим способом")},
        {"nope", root, fail("runtime не найден: nope")},
        {"twin", root, fail(outside)},  // the first row with the id
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " in " + c.root.string());
        const auto got = revealable_runtime_folder(rows, c.id, c.root);
        // On an expected error, an unexpected success is printed with "<ok>" and its path, so the
        // mismatch shows what was returned.
        if (c.expected) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got ? "<ok> " + got->string() : got.error(), c.expected.error());
        }
    }
}

// The commands through the application's command list, with a stand-in
// xdg-open on PATH.
class RuntimeManageCommands : public testing::FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        bin_env_.emplace("KELNO_BIN_DIR", (dir_ / "tools").string());
        // The script joins its arguments with "|" into a temporary file and then moves it into
        // place, so opened() never reads a half-written log.
        const fs::path fake = dir_ / "bin/xdg-open";
        write_file(fake,
                   "#!/bin/sh\nprintf '%s|' \"$@\" > \"$KELNO_TEST_OPEN_LOG.tmp\" && "
                   "mv \"$KELNO_TEST_OPEN_LOG.tmp\" \"$KELNO_TEST_OPEN_LOG\"\n");
        ::chmod(fake.c_str(), 0755);
        // The folder with the script comes first on PATH, so the command finds it before any
        // system opener.
        path_.emplace("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
        log_env_.emplace("KELNO_TEST_OPEN_LOG", log().string());
    }

    // The variables set after the base setup are undone in reverse order before the base teardown
    // runs.
    void TearDown() override {
        log_env_.reset();
        path_.reset();
        bin_env_.reset();
        FakeMachine::TearDown();
    }

    fs::path log() const { return dir_ / "opened.log"; }
    fs::path runtimes() const { return dir_ / "Kelno/data/runtimes"; }

    // Writes a manifest and an executable into `folder`; required_files is empty, so nothing else
    // is needed for the row.
    void install(const fs::path& folder, const std::string& id) {
        const RuntimeManifest m{id, "Name " + id, "llama.cpp",  "cpu", "b1", "llama-server",
                                {}, false,        std::nullopt, false};
        write_file(folder / kManifestFile, runtime_manifest_json(m));
        write_file(folder / "llama-server", "x");
    }

    // What the stand-in was asked to open, once it has run.
    std::string opened() {
        // The opener may run after the command returns, so this polls every 10 ms for up to five
        // seconds before reading the log.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(log()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test::read_file(log());
    }

    CommandResult run(std::string_view name, const std::string& payload = "{}") {
        // Runs the command through the same command table the application uses.
        return test::run_command(commands::implemented_entries(), app_, name, payload);
    }

    std::optional<test::ScopedEnv> bin_env_, path_, log_env_;
};

TEST_F(RuntimeManageCommands, AnswerTheirTexts) {
    const fs::path good = runtimes() / "llama.cpp/cpu/b1";
    install(good, "llama.cpp-cpu-b1");
    // b2 lives outside the runtimes folder and is reached through a link inside it, so it is
    // listed but may not be revealed.
    install(dir_ / "elsewhere/b2", "llama.cpp-cpu-b2");
    fs::create_directories(runtimes() / "llama.cpp/cpu");
    fs::create_directory_symlink(dir_ / "elsewhere/b2", runtimes() / "llama.cpp/cpu/b2");

    struct Case {
        bool signed_in;
        const char* command;
        std::string payload;
        std::string answer;  // the error text, or "<ok> " and the answer
    };
    const std::string login = "требуется вход в Kelno";
    const std::string refused = "runtime-файлы общие для всех аккаунтов и не удаляются из профиля";
    // All cases without sign-in come first, since nothing here signs out again. Delete is refused
    // with one text for any id, including an empty one. Check on an unknown id answers an empty
    // list. The legacy row has no tools folder in this fixture, so its server is reported missing.
    const Case cases[] = {
        {false, "runtime_check", "{}", login},
        {false, "runtime_delete", R"({"id":"llama.cpp-cpu-b1"})", login},
        {false, "runtime_reveal", R"({"id":"llama.cpp-cpu-b1"})", login},
        {true, "runtime_delete", R"({"id":"llama.cpp-cpu-b1"})", refused},
        {true, "runtime_delete", R"({"id":"nope"})", refused},
        {true, "runtime_delete", R"({"id":""})", refused},
        {true, "runtime_check", R"({"id":"nope"})", "<ok> []"},
        {true, "runtime_check", R"({"id":"llama-cpp-legacy-b11583"})",
         R"(<ok> [{"runtimeId":"llama-cpp-legacy-b11583","compatible":false,)"
         R"("errors":["legacy llama-server не найден"],"warnings":[],"checkedFiles":[]}])"},
        {true, "runtime_reveal", R"({"id":"llama-cpp-legacy-b11583"})",
         "legacy runtime нельзя удалить этим способом"},
        {true, "runtime_reveal", R"({"id":"llama.cpp-cpu-b2"})", "runtime находится вне защищённой папки"},
        {true, "runtime_reveal", R"({"id":"nope"})", "runtime не найден: nope"},
    };
    // Tracks whether sign_in has already run, so it runs once, at the first case that needs it.
    bool signed_in = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        if (c.signed_in && !signed_in) sign_in();
        signed_in = c.signed_in;
        EXPECT_EQ(test::error_or_answer(run(c.command, c.payload)), c.answer);
    }
    // Nothing was opened by the refusals.
    EXPECT_FALSE(fs::exists(log()));

    // Every listed runtime is examined when no id is given.
    const auto all =
        test::parsed_answer<nlohmann::json>("runtime_check", run("runtime_check", R"({"id":null})"));
    std::vector<std::string> ids;
    for (const auto& r : all) ids.push_back(r["runtimeId"]);
    // The legacy row comes first, then the two installed runtimes.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"llama-cpp-legacy-b11583", "llama.cpp-cpu-b1", "llama.cpp-cpu-b2"}));

    // A reveal that succeeds answers null, and the opener received exactly the folder's path as
    // its one argument.
    EXPECT_EQ(test::error_or_answer(run("runtime_reveal", R"({"id":"llama.cpp-cpu-b1"})")), "<ok> null");
    EXPECT_EQ(opened(), good.string() + "|");
}

}  // namespace
}  // namespace kelno::engine
