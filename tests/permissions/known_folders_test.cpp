// The user's well-known folders from the XDG user directories, the folder
// texts a user types, and the list the settings page offers.

#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::platform {
namespace {

namespace fs = std::filesystem;

class KnownFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = test::make_temp_dir("kelno-home");
        ASSERT_FALSE(home_.empty());
        home_env_.emplace("HOME", home_.string());
        config_env_.emplace("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        config_env_.reset();
        home_env_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    fs::path make_dir(const fs::path& relative) {
        fs::create_directories(home_ / relative);
        return home_ / relative;
    }

    std::vector<std::pair<std::string, fs::path>> listed() {
        std::vector<std::pair<std::string, fs::path>> out;
        for (auto& f : known_user_folders()) out.emplace_back(f.label, f.path);
        return out;
    }

    fs::path home_;
    std::optional<test::ScopedEnv> home_env_;
    std::optional<test::ScopedEnv> config_env_;
};

// The file below exercises four behaviours. When a key repeats, the later line wins: the Desktop
// line comes first and the expected desktop is Рабочий стол. A bare "$HOME/" turns the kind off
// even though Downloads exists. Blanks around the key and the '=' are tolerated. Escaped quotes
// inside a value are unescaped. A kind whose folder does not exist, such as Музыка, or whose line
// has no quotes, is left out.
TEST_F(KnownFoldersTest, ReadsTheUserDirectoriesFile) {
    const fs::path desktop = make_dir("Рабочий стол");
    const fs::path documents = make_dir("Мои \"документы\"");
    const fs::path pictures = make_dir("elsewhere/pics");
    make_dir("Downloads");  // the default, but the file switches downloads off
    make_dir("Desktop");    // the default, overridden by the file
    // The file sits under .config in the temporary home, which is where the lookup goes while
    // XDG_CONFIG_HOME has no value.
    test::write_file(home_ / ".config/user-dirs.dirs",
                     "# This file is written by xdg-user-dirs-update\n"
                     "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
                     "  XDG_DOCUMENTS_DIR = \"$HOME/Мои \\\"документы\\\"\"\n"
                     "XDG_PICTURES_DIR=\"" +
                         pictures.string() +
                         "\"\n"
                         "XDG_MUSIC_DIR=\"$HOME/Музыка\"\n"
                         "XDG_VIDEOS_DIR=$HOME/Videos\n");
    // Each entry pairs a Russian label for its kind with the folder's absolute path.
    const std::vector<std::pair<std::string, fs::path>> expected{
        {"Рабочий стол", desktop}, {"Документы", documents}, {"Изображения", pictures}};
    EXPECT_EQ(listed(), expected);

    // XDG_CONFIG_HOME names the folder of the file.
    const fs::path config = make_dir("cfg");
    // This second file sets only the desktop. Kinds it leaves out fall back to their default
    // folder under home, which counts only if that folder exists. That is why Downloads returns,
    // while Documents (never created under its default name) and Pictures (pointed elsewhere
    // before) do not.
    test::write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/elsewhere\"\n");
    config_env_.emplace("XDG_CONFIG_HOME", config.string());
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, fs::path>>{{"Рабочий стол", home_ / "elsewhere"},
                                                                       {"Загрузки", home_ / "Downloads"}}));
}

// With no user-dirs file, only the default folders that already exist are listed. A plain file
// named Pictures does not count.
TEST_F(KnownFoldersTest, WithoutTheFileTheDefaultsThatExist) {
    // An empty home yields an empty list, not an error.
    EXPECT_TRUE(listed().empty());
    make_dir("Documents");
    make_dir("Desktop");
    test::write_file(home_ / "Pictures", "a file, not a folder");
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, fs::path>>{{"Рабочий стол", home_ / "Desktop"},
                                                                       {"Документы", home_ / "Documents"}}));
}

TEST_F(KnownFoldersTest, FolderTexts) {
    const fs::path desktop = make_dir("Desktop");
    const fs::path other = make_dir("Проекты");
    test::write_file(home_ / "note.txt", "x");
    // Each case pairs a typed text with the folder it should resolve to, or nullopt when it must
    // be refused.
    struct Case {
        std::string text;
        std::optional<fs::path> expected;
    };
    // The cases fix these rules. A label matches in any letter case, Cyrillic capitals included.
    // Surrounding blanks are trimmed, including a no-break space, tab and newline. Quote marks
    // around the text are stripped, even an unbalanced extra one. An inner double space is kept
    // and so fails. A label whose folder is missing fails. An English default name is taken as a
    // relative path and fails. An absolute path must name an existing directory, not a file. Blank
    // or empty-quoted text gives nullopt.
    const Case cases[] = {
        {"Рабочий стол", desktop},
        {"рабочий стол", desktop},
        {"\"Рабочий стол\"", desktop},
        {" \u00a0 РАБОЧИЙ СТОЛ\t\n", desktop},
        {"\"\"рабочий стол\"", desktop},
        {"Рабочий  стол", std::nullopt},
        {"Загрузки", std::nullopt},  // no such folder
        {"Desktop", std::nullopt},   // a label is Russian; this is a relative path
        {other.string(), other},
        {" \"" + other.string() + "\" ", other},
        {(home_ / "note.txt").string(), std::nullopt},
        {(home_ / "missing").string(), std::nullopt},
        {"   ", std::nullopt},
        {"\"\"", std::nullopt},
        {"", std::nullopt},
    };
    // The case text is streamed so a failing line names its input.
    for (const auto& c : cases) EXPECT_EQ(normalize_folder_paths(c.text), c.expected) << c.text;
}

// The onboarding_folders command answers "[]" while signed out, even though a default folder
// exists. Once a session has begun, it returns the folders as a JSON array of label and path
// objects.
TEST_F(KnownFoldersTest, TheListOfTheSettingsPage) {
    test::TempAppdata appdata;
    ASSERT_TRUE(appdata.open("kelno-folders"));
    App app;
    // Each call goes through the real command entries, so every answer reflects the session state
    // at the time of that call.
    auto run = [&] { return test::run_command(commands::implemented_entries(), app, "onboarding_folders"); };
    make_dir("Documents");
    EXPECT_EQ(test::answer_text("signed out", run()), "[]");

    test::TestSession session(app);
    ASSERT_TRUE(session.begin("u1"));
    EXPECT_EQ(test::answer_text("signed in", run()),
              R"([{"label":"Документы","path":")" + (home_ / "Documents").string() + R"("}])");
}

}  // namespace
}  // namespace kelno::platform
