// The permission page's commands through the real command entries: the
// views in both languages, the checks of each change, the capability list
// joined with the registry, the allowed folders, and the held record.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "permissions/permission_record.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::permissions {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// This registry is written as capabilities.json in the signed-in profile. The capability rows come
// out in this order, which is why index 2 in later answers is shell.run.
constexpr std::string_view kRegistry = R"({"capabilities": [
  {"id": "files.read", "name": "Чтение файлов", "what": "читать файлы", "permission": "files.read", "min_tier": "T1"},
  {"id": "files.write", "name": "Запись файлов", "what": "писать файлы", "permission": "files.write", "min_tier": "T1"},
  {"id": "shell.run", "name": "Команды", "what": "запускать команды", "permission": "shell.run", "min_tier": "T2"},
  {"id": "browser.dom", "name": "Браузер", "what": "управлять страницей", "permission": "browser.dom", "min_tier": "T3"},
  {"id": "web.search", "name": "Поиск", "what": "искать в сети", "permission": "web.search", "min_tier": "T1"}
]})";

// The Russian live-mode warning. As ViewsInBothLanguages shows, it is also returned when lang is
// anything other than exactly "en".
constexpr std::string_view kLiveWarningRu =
    "Режим выполнения включён: агент будет менять файлы и запускать программы без вашего участия. "
    "Подтверждения остаются, но без них он всё равно может начать действовать.";

class PermissionCommandsTest : public ::testing::Test {
protected:
    // Order matters here. The session needs the open appdata, and the registry path lies inside
    // the profile folder of the user the session began.
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-permission-commands"));
        ASSERT_TRUE(session_.begin("u1"));
        test::write_file(profile() / "capabilities.json", kRegistry);
        elsewhere_ = test::make_temp_dir("kelno-allowed");
        ASSERT_FALSE(elsewhere_.empty());
    }
    // The session ends before the appdata closes, the reverse of SetUp. The extra folder is
    // removed with an error_code, so a failed removal does not throw.
    void TearDown() override {
        session_.end();
        appdata_.close();
        std::error_code ec;
        fs::remove_all(elsewhere_, ec);
    }

    // The payload is serialized to text because the command entries take their arguments as a JSON
    // string. It defaults to an empty object.
    CommandResult run(std::string_view name, const Json& payload = Json::object()) {
        return test::run_command(commands::implemented_entries(), app_, name, payload.dump());
    }
    Json ok(std::string_view name, const Json& payload = Json::object()) {
        return test::parsed_answer<Json>(name, run(name, payload));
    }
    // users/u1 matches the id passed to session_.begin.
    fs::path profile() const { return appdata_.root() / "users/u1"; }
    fs::path file() const { return profile() / "permissions.json"; }
    // The file is reread on every call, so it shows what the last successful change saved.
    Json stored() const { return Json::parse(test::read_file(file())); }

    App app_;
    test::TempAppdata appdata_;
    // session_ holds app_. That only works because app_ is declared, and so constructed, above it.
    test::TestSession session_{app_};
    fs::path elsewhere_;
};

// Every permission command, read or write, gives the same Russian login error once the session
// ends. No refusal creates permissions.json.
TEST_F(PermissionCommandsTest, SignedOutEveryCommandAsksForTheLogin) {
    session_.end();
    const std::pair<std::string_view, Json> calls[] = {
        {"permission_settings", {{"lang", "en"}}},
        {"permission_capabilities", Json::object()},
        {"permission_set_capability", {{"id", "files.read"}, {"enabled", true}}},
        {"permission_set_paths", {{"paths", Json::array()}}},
        {"permission_set_whole_disk", {{"enabled", true}}},
        {"permission_set_executor", {{"value", "live"}}},
        {"permission_set_approval", {{"value", "all"}}},
    };
    for (const auto& [name, payload] : calls)
        EXPECT_EQ(test::error_text(name, run(name, payload)), "требуется вход в Kelno") << name;
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PermissionCommandsTest, ModeChecksAreExactAndRefusalsSaveNothing) {
    // Values are matched exactly: letter case, a leading blank and an underscore for a hyphen all
    // fail. Each error text repeats the value verbatim, blank included.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"Live", "неизвестный режим выполнения: Live"},
        {" live", "неизвестный режим выполнения:  live"},
        {"dry_run", "неизвестный режим выполнения: dry_run"},
    };
    for (const auto& [value, text] : refused)
        EXPECT_EQ(test::error_text(value, run("permission_set_executor", {{"value", value}})), text);
    EXPECT_EQ(test::error_text("Never", run("permission_set_approval", {{"value", "Never"}})),
              "неизвестный режим подтверждений: Never");
    EXPECT_EQ(test::error_text("Files.Write",
                               run("permission_set_capability", {{"id", "Files.Write"}, {"enabled", false}})),
              "неизвестная возможность: Files.Write");
    EXPECT_EQ(test::error_text(
                  "id", run("permission_set_capability", {{"id", "files.write "}, {"enabled", false}})),
              "неизвестная возможность: files.write ");
    // None of the refused changes wrote the file.
    EXPECT_FALSE(fs::exists(file()));

    // A broken file is the answer before any value is judged.
    test::write_file(file(), R"({"executor": "Live"})");
    // Column 19 is where the value "Live" ends in {"executor": "Live"}: the brace is 1, the quoted
    // key ends at 11, the colon at 12, the blank at 13, and the six-character quoted value ends at
    // 19.
    const std::string broken = "повреждён " + file().string() +
                               ": unknown variant `Live`, expected `dry-run` or `live` at line 1 column 19";
    // "nonsense" would otherwise be refused as an unknown mode, but the broken stored file is
    // reported first. Reads report it too.
    EXPECT_EQ(test::error_text("broken", run("permission_set_executor", {{"value", "nonsense"}})), broken);
    EXPECT_EQ(test::error_text("broken", run("permission_settings")), broken);
    EXPECT_EQ(test::error_text("broken", run("permission_capabilities")), broken);
}

TEST_F(PermissionCommandsTest, ViewsInBothLanguages) {
    // A successful change answers with the whole view and saves the new value at once.
    Json view = ok("permission_set_approval", {{"value", "never"}});
    EXPECT_EQ(view["approval_mode"],
              Json({{"value", "never"},
                    {"title", "Не спрашивать"},
                    {"explain", "Не спрашивать ничего. Только для тех, кто доверяет агенту полностью."}}));
    EXPECT_EQ(stored()["approval_mode"], "never");

    struct Case {
        Json payload;
        std::string title, explain, executor_title;
    };
    // Only the exact string "en" selects English. A missing lang, "ru", "EN" and null all give
    // Russian. While the executor is still dry-run, warning is null.
    const Case cases[] = {
        {Json::object(), "Не спрашивать", "Делает всё, что разрешено. Промах в команде он не остановит.",
         "Только показывать"},
        {{{"lang", "ru"}},
         "Не спрашивать",
         "Делает всё, что разрешено. Промах в команде он не остановит.",
         "Только показывать"},
        {{{"lang", "EN"}},
         "Не спрашивать",
         "Делает всё, что разрешено. Промах в команде он не остановит.",
         "Только показывать"},
        {{{"lang", nullptr}},
         "Не спрашивать",
         "Делает всё, что разрешено. Промах в команде он не остановит.",
         "Только показывать"},
        {{{"lang", "en"}},
         "Ask for nothing",
         "It does everything allowed. It will not stop a wrong command.",
         "Show only"},
    };
    for (const auto& c : cases) {
        view = ok("permission_settings", c.payload);
        EXPECT_EQ(view["approval_mode"]["title"], c.title) << c.payload;
        EXPECT_EQ(view["approval_mode"]["explain"], c.explain) << c.payload;
        EXPECT_EQ(view["executor"]["title"], c.executor_title) << c.payload;
        EXPECT_TRUE(view["warning"].is_null()) << c.payload;
    }

    // The whole answer, keys in order, while the executor is live.
    const std::string live = test::answer_text("live", run("permission_set_executor", {{"value", "live"}}));
    // The full text pins the key order of the view. deny_apps already holds the program's own two
    // entries even though no file listed them.
    EXPECT_EQ(
        live,
        R"({"executor":{"value":"live","title":"Выполнять","explain":"Выполнять действия по-настоящему."},)"
        R"("approval_mode":{"value":"never","title":"Не спрашивать","explain":"Не спрашивать ничего. )"
        R"(Только для тех, кто доверяет агенту полностью."},"cloud":false,)"
        R"("deny_apps":["kelno","app.kelno.desktop.desktop"],"paths":[],"читать_весь_диск":false,)"
        R"("disabled":[],"warning":")" +
            std::string(kLiveWarningRu) + R"("})");
    // "EN" is not "en", so even the warning stays Russian.
    EXPECT_EQ(ok("permission_settings", {{"lang", "EN"}})["warning"], kLiveWarningRu);
    view = ok("permission_settings", {{"lang", "en"}});
    EXPECT_EQ(view["executor"],
              Json({{"value", "live"}, {"title", "Execute"}, {"explain", "Carry out actions for real."}}));
    EXPECT_EQ(
        view["warning"],
        "Execution mode is on: the agent will change files and launch programs without you taking part. "
        "Confirmations remain, but without them it still refuses deletions, launches and overwrites outside "
        "the folders you allowed.");
    // A change also updates the record held in the app state, not only the file.
    EXPECT_EQ(held_permission_record(app_.states.permissions).executor, Executor::Live);

    view = ok("permission_set_whole_disk", {{"enabled", true}});
    // The whole-disk switch is answered and stored under its Cyrillic key.
    EXPECT_EQ(view["читать_весь_диск"], true);
    EXPECT_EQ(stored()["читать_весь_диск"], true);
}

TEST_F(PermissionCommandsTest, CapabilityRowsAndSwitches) {
    // A rule the registry does not know, and one with a level of its own.
    test::write_file(file(), R"({"capabilities": {"x.hand": {"enabled": false},
        "shell.run": {"enabled": false, "mode": "all"}}})");
    // Rows follow the registry only. enabled comes from a stored rule when one exists; otherwise
    // it is the opposite of sideEffecting, which is why files.write and browser.dom show false
    // with no rule.
    const Json rows = ok("permission_capabilities");
    const Json expected_rows = Json::parse(R"([
        {"id": "files.read", "name": "Чтение файлов", "what": "читать файлы", "enabled": true, "sideEffecting": false},
        {"id": "files.write", "name": "Запись файлов", "what": "писать файлы", "enabled": false, "sideEffecting": true},
        {"id": "shell.run", "name": "Команды", "what": "запускать команды", "enabled": false, "sideEffecting": true},
        {"id": "browser.dom", "name": "Браузер", "what": "управлять страницей", "enabled": false, "sideEffecting": true},
        {"id": "web.search", "name": "Поиск", "what": "искать в сети", "enabled": true, "sideEffecting": false}])");
    EXPECT_EQ(rows, expected_rows);
    // disabled lists only stored rules with enabled false, including x.hand, which has no row.
    // Capabilities that are off only by default are not in it.
    EXPECT_EQ(ok("permission_settings")["disabled"], Json({"shell.run", "x.hand"}));

    // The answer is the full row list. Saving the rule again drops its earlier mode "all" to null.
    Json after = ok("permission_set_capability", {{"id", "shell.run"}, {"enabled", true}});
    EXPECT_EQ(after[2]["enabled"], true);
    EXPECT_EQ(stored()["capabilities"]["shell.run"], Json({{"enabled", true}, {"mode", nullptr}}));
    EXPECT_TRUE(capability_allowed(held_permission_record(app_.states.permissions), "shell.run"));

    after = ok("permission_set_capability", {{"id", "files.read"}, {"enabled", false}});
    EXPECT_EQ(after[0]["enabled"], false);
    // files.read comes before x.hand although its rule was written later.
    EXPECT_EQ(ok("permission_settings")["disabled"], Json({"files.read", "x.hand"}));
    ok("permission_set_capability", {{"id", "files.read"}, {"enabled", true}});
    // Turning it back on keeps a stored rule with enabled true, so only x.hand remains disabled.
    EXPECT_EQ(ok("permission_settings")["disabled"], Json({"x.hand"}));
}

TEST_F(PermissionCommandsTest, AllowedFolders) {
    fs::create_directories(elsewhere_ / "b");
    fs::create_directories(elsewhere_ / "a");
    const std::string a = (elsewhere_ / "a").string();
    const std::string b = (elsewhere_ / "b").string();
    // In the answer, quotes are stripped, a trailing slash is dropped, and a missing folder and a
    // blank entry are removed. The repeated b is kept once, and the list comes back in order a
    // then b, although b was sent first.
    Json view = ok("permission_set_paths",
                   {{"paths", {b, "\"" + a + "\"", a + "/", (elsewhere_ / "missing").string(), "   ", b}}});
    EXPECT_EQ(view["paths"], Json({a, b}));
    EXPECT_EQ(stored()["paths"], Json({a, b}));

    // The data folder, a folder above it, or one inside it, is never allowed.
    for (const fs::path& refused : {appdata_.root(), appdata_.dir(), profile()}) {
        EXPECT_EQ(
            test::error_text(refused.string(),
                             run("permission_set_paths", {{"paths", {a, refused.string()}}})),
            "нельзя разрешить папку " + refused.string() + ": она пересекается с данными или файлами Kelno");
    }
    // A link pointing at the data folder is refused too. The stored list stays the last accepted
    // one.
    fs::create_directory_symlink(appdata_.dir(), elsewhere_ / "link");
    EXPECT_FALSE(run("permission_set_paths", {{"paths", {(elsewhere_ / "link").string()}}}));
    EXPECT_EQ(stored()["paths"], Json({a, b}));

    // An empty list clears both the file and the held record.
    view = ok("permission_set_paths", {{"paths", Json::array()}});
    EXPECT_EQ(view["paths"], Json::array());
    EXPECT_EQ(held_permission_record(app_.states.permissions).allowed_folders, std::vector<fs::path>{});
}

}  // namespace
}  // namespace kelno::permissions
