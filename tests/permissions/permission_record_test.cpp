// The permission record's file: the stored form byte for byte, reading its
// two forms, the texts of a broken file, the program's own deny entries, and
// failing closed when the record cannot be read at sign-in.

#include "permissions/permission_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "settings/account_state.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::permissions {
namespace {

namespace fs = std::filesystem;

// The defaults with one rule, as a save writes them.
constexpr std::string_view kDefaultsWithOneRule = R"({
  "paths": [],
  "читать_весь_диск": false,
  "deny_apps": [
    "kelno",
    "app.kelno.desktop.desktop"
  ],
  "deny_commands": [],
  "capabilities": {
    "files.write": {
      "enabled": false,
      "mode": null
    }
  },
  "cloud": false,
  "executor": "dry-run",
  "approval_mode": "actions"
})";

// Each test gets a fresh appdata folder and a session for user u1, so records are read and written
// under users/u1.
class PermissionRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-permissions"));
        ASSERT_TRUE(session_.begin("u1"));
    }
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    // When the account scope cannot be had, the failure is recorded and nullptr is returned.
    // Callers then assert on the handle before using it.
    AccountHandle account() {
        auto scope = app_.account();
        EXPECT_TRUE(scope) << scope.error();
        return scope ? *scope : nullptr;
    }
    fs::path file() const { return appdata_.root() / "users/u1/permissions.json"; }

    App app_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
};

TEST_F(PermissionRecordTest, SaveWritesTheStoredFormAndLoadsItBack) {
    PermissionRecord record;
    set_capability_rule(record, "files.write", false);
    const AccountHandle scope = account();
    ASSERT_TRUE(scope);
    ASSERT_TRUE(save_permission_record(scope->start_task(), record));
    // A save writes two-space indented JSON with keys in a fixed order, and a null mode is written
    // out explicitly.
    EXPECT_EQ(test::read_file(file()), kDefaultsWithOneRule);
    // Masking with perms::all drops any special bits. Only the owner may read and write the file.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto loaded = load_permission_record(file());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, record);

    // Cyrillic folder names and a Windows-style path keep their letters; the
    // backslash is escaped.
    record.allowed_folders = {"/home/ю/Документы", "C:\\Users\\ю"};
    record.capabilities.clear();
    // An empty rule map is still written, as {}.
    ASSERT_TRUE(save_permission_record(scope->start_task(), record));
    const std::string text = test::read_file(file());
    EXPECT_NE(text.find("\"paths\": [\n    \"/home/ю/Документы\",\n    \"C:\\\\Users\\\\ю\"\n  ],"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"capabilities\": {},"), std::string::npos) << text;
    EXPECT_EQ(load_permission_record(file()), record);
}

TEST_F(PermissionRecordTest, SaveRefusals) {
    const AccountHandle scope = account();
    ASSERT_TRUE(scope);
    const AccountTask task = scope->start_task();

    PermissionRecord bad_path;
    // These path bytes are not valid UTF-8. The save is refused before anything is written.
    bad_path.allowed_folders = {fs::path("/tmp/\xff\xfe")};
    EXPECT_EQ(save_permission_record(task, bad_path).error(),
              "не удалось подготовить настройки: путь /tmp/\xef\xbf\xbd\xef\xbf\xbd содержит символы не в "
              "кодировке UTF-8");

    // A file where the account folder should be.
    fs::remove_all(file().parent_path());
    // A plain file stands where the account folder must be created. The operating system's text
    // and error number are passed through.
    test::write_file(file().parent_path(), "not a folder");
    EXPECT_EQ(save_permission_record(task, PermissionRecord{}).error(),
              "не удалось создать " + file().parent_path().string() + ": Not a directory (os error 20)");
    fs::remove(file().parent_path());

    session_.end();
    // Once the session ends, a task started earlier can no longer save, and no file appears.
    EXPECT_EQ(save_permission_record(task, PermissionRecord{}).error(), "требуется вход в Kelno");
    EXPECT_FALSE(fs::exists(file()));
}

struct LoadCase {
    std::string text;
    PermissionRecord expected;
};

// Builds a default record and applies one change, so each expectation states only how it differs
// from the defaults.
PermissionRecord with(auto change) {
    PermissionRecord r;
    change(r);
    return r;
}

TEST_F(PermissionRecordTest, ReadsBothFormsAndCompletesTheDenyList) {
    const std::vector<std::string> own{"kelno", "app.kelno.desktop.desktop"};
    const LoadCase cases[] = {
        {"{}", PermissionRecord{}},
        {" \t\r\n{} \n", PermissionRecord{}},
        // A missing list reads empty, then gets the program's own entries.
        {R"({"deny_apps": ["steam"]})", with([&](auto& r) {
             r.denied_apps = {"steam", own[0], own[1]};
         })},
        // An entry that matches apart from case and blanks counts, as written.
        {R"({"deny_apps": [" KELNO\t"]})", with([&](auto& r) {
             r.denied_apps = {" KELNO\t", own[1]};
         })},
        {R"({"deny_apps": ["App.Kelno.Desktop.desktop", "kelno"]})", with([&](auto& r) {
             r.denied_apps = {"App.Kelno.Desktop.desktop", "kelno"};
         })},
        // Paths as written, duplicates and all; unknown keys skipped.
        {R"({"version": 3, "paths": ["/a/", "/a", "/a/"], "extra": {"x": [1]}})", with([](auto& r) {
             r.allowed_folders = {"/a/", "/a", "/a/"};
         })},
        // A rule without "mode" reads as none; the later of two rules counts.
        {R"({"capabilities": {"shell.run": {"enabled": true}, "files.write": {"enabled": true, "mode": "all"},
             "files.write": {"enabled": false, "mode": null, "note": "x"}}})",
         with([](auto& r) {
             r.capabilities["shell.run"] = {true, std::nullopt};
             r.capabilities["files.write"] = {false, std::nullopt};
         })},
        {R"({"capabilities": {"a.run": {"enabled": true, "mode": "never"}}, "executor": "live",
             "approval_mode": "all", "cloud": true, "читать_весь_диск": true, "deny_commands": ["rm *"]})",
         with([](auto& r) {
             r.capabilities["a.run"] = {true, ApprovalMode::Never};
             r.executor = Executor::Live;
             r.approval_mode = ApprovalMode::All;
             r.cloud_allowed = true;
             r.whole_disk_read = true;
             r.denied_commands = {"rm *"};
         })},
        // The array form: values in field order, a short array takes defaults,
        // and so does a short rule, except for "enabled".
        {R"([["/x"], true, ["kelno"], ["del *"], {"web.fetch": [false], "b.run": [true, "all"]}, true, "live",
             "never"])",
         with([&](auto& r) {
             r.allowed_folders = {"/x"};
             r.whole_disk_read = true;
             r.denied_apps = {"kelno", own[1]};
             r.denied_commands = {"del *"};
             r.capabilities["web.fetch"] = {false, std::nullopt};
             r.capabilities["b.run"] = {true, ApprovalMode::All};
             r.cloud_allowed = true;
             r.executor = Executor::Live;
             r.approval_mode = ApprovalMode::Never;
         })},
        {R"([["/x"]])", with([](auto& r) { r.allowed_folders = {"/x"}; })},
    };
    // Each case rewrites the same file, then loads it and compares it with the expected record.
    for (const auto& c : cases) {
        test::write_file(file(), c.text);
        auto loaded = load_permission_record(file());
        ASSERT_TRUE(loaded) << c.text << "\n" << loaded.error();
        EXPECT_EQ(*loaded, c.expected) << c.text;
        // Loading never writes.
        EXPECT_EQ(test::read_file(file()), c.text);
    }
}

// Each message is the parser's text with the line and column where reading stopped, prefixed with
// "повреждён" and the file path.
TEST_F(PermissionRecordTest, BrokenFilesNameTheProblemAndItsPlace) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {R"({"executor": "Live"})",
         "unknown variant `Live`, expected `dry-run` or `live` at line 1 column 19"},
        {"{\n  \"approval_mode\": \"ALL\"\n}",
         "unknown variant `ALL`, expected one of `actions`, `all`, `never` at line 2 column 24"},
        // The first bad text in the file is the one named, even in a rule
        // that a later one for the same id replaces.
        {"{\"capabilities\": {\"a.run\": {\"enabled\": true, \"mode\": \"some\"},\n"
         "\"a.run\": {\"enabled\": true}}, \"executor\": \"x\"}",
         "unknown variant `some`, expected one of `actions`, `all`, `never` at line 1 column 59"},
        {R"({"capabilities": {"files.write": {"mode": "all"}}})",
         "missing field `enabled` at line 1 column 48"},
        {R"({"capabilities": {"files.write": []}})",
         "invalid length 0, expected struct CapabilityRule with 2 elements at line 1 column 35"},
        {R"({"cloud": true, "cloud": false})", "duplicate field `cloud` at line 1 column 23"},
        {R"({"capabilities": {"a.run": {"enabled": true, "enabled": false}}})",
         "duplicate field `enabled` at line 1 column 54"},
        {R"({"paths": "/home"})", "invalid type: string \"/home\", expected a sequence at line 1 column 17"},
        {R"({"cloud": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
        {R"({"executor": null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({} x)", "trailing characters at line 1 column 4"},
        {R"([[], false, [], [], {}, false, "dry-run", "actions", 1])",
         "trailing characters at line 1 column 54"},
        {R"({"paths": ["/a")", "EOF while parsing a list at line 1 column 15"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
    };
    for (const auto& c : cases) {
        test::write_file(file(), c.text);
        auto loaded = load_permission_record(file());
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.error(), "повреждён " + file().string() + ": " + c.message) << c.text;
    }

    // Content that is not UTF-8 is a read failure, with its own text, not a broken file.
    test::write_file(file(), "{\"paths\": [\"\xff\"]}");
    EXPECT_EQ(load_permission_record(file()).error(),
              "не удалось прочитать " + file().string() + ": содержимое не в кодировке UTF-8");
    fs::remove(file());
    // A directory in place of the file gives the operating system's error 21.
    fs::create_directories(file());
    EXPECT_EQ(load_permission_record(file()).error(),
              "не удалось прочитать " + file().string() + ": Is a directory (os error 21)");
    fs::remove(file());
    // A missing file loads as the defaults rather than failing.
    EXPECT_EQ(load_permission_record(file()), PermissionRecord{});
}

// Signing in with a record that cannot be read ends the sign-in with its text
// and leaves the defaults held, never the grants held before.
TEST_F(PermissionRecordTest, SignInWithABrokenRecordGrantsNothing) {
    // Grants are placed in the held state first, so the test can show a failed reload replaces
    // them rather than keeping them.
    auto& held = app_.states.permissions;
    held.record.executor = Executor::Live;
    set_capability_rule(held.record, "shell.run", true);
    const AccountHandle scope = account();
    ASSERT_TRUE(scope);

    // shell.run's rule lacks enabled, so the whole record fails. Column 66 is where the rule's
    // closing brace ends.
    test::write_file(file(), R"({"executor": "live", "capabilities": {"shell.run": {"mode": "all"}}})");
    auto reloaded = settings::reload_session_state(app_, *scope);
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error(),
              "повреждён " + file().string() + ": missing field `enabled` at line 1 column 66");
    EXPECT_EQ(held_permission_record(held), PermissionRecord{});

    // With a valid file the reload succeeds and the held record takes the file's values.
    test::write_file(file(), R"({"executor": "live"})");
    ASSERT_TRUE(settings::reload_session_state(app_, *scope));
    EXPECT_EQ(held_permission_record(held).executor, Executor::Live);
}

TEST(CapabilityRules, SideEffectsAndTheRuleDecide) {
    struct Case {
        std::string_view id;
        bool side_effecting;
    };
    // Side effects are decided by exact ids. files.write counts but files.writer does not. ".run"
    // counts but "shell.RUN" does not. A longer id such as browser.dom.x does not, and an empty id
    // does not.
    const Case cases[] = {
        {"files.read", false}, {"web.search", false},     {"files.write", true}, {"files.delete", true},
        {"apps.launch", true}, {"windows.control", true}, {"shell.run", true},   {"browser.dom", true},
        {".run", true},        {"browser.dom.x", false},  {"shell.RUN", false},  {"files.writer", false},
        {"", false},
    };
    PermissionRecord record;
    // Without a rule, a capability is allowed exactly when it is not side-effecting.
    for (const auto& c : cases) {
        EXPECT_EQ(is_side_effecting_capability(c.id), c.side_effecting) << c.id;
        EXPECT_EQ(capability_allowed(record, c.id), !c.side_effecting) << c.id;
    }
    record.capabilities["files.read"] = {false, ApprovalMode::All};
    set_capability_rule(record, "shell.run", true);
    // A rule overrides the default either way: it can deny a harmless capability or allow a
    // side-effecting one.
    EXPECT_FALSE(capability_allowed(record, "files.read"));
    EXPECT_TRUE(capability_allowed(record, "shell.run"));
    // Rule lookup is case-sensitive. "Shell.run" finds no rule, and since it ends in ".run" the
    // default denies it.
    EXPECT_FALSE(capability_allowed(record, "Shell.run"));
    set_capability_rule(record, "files.read", true);
    // set_capability_rule replaces the whole rule, so the earlier mode All is cleared to none.
    EXPECT_EQ(record.capabilities.at("files.read"), (CapabilityRule{true, std::nullopt}));
}

}  // namespace
}  // namespace kelno::permissions
