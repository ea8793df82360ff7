// The onboarding dialogue through its commands: the order of its steps and
// the refusals on the way, the step views and the prompt, how the user is
// named, the answers (tools, folders, whole-disk read, modes) and the
// permission record they are written into, and the end of the draft at
// sign-out.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "auth/accounts.hpp"
#include "onboarding/commands.hpp"
#include "onboarding/draft.hpp"
#include "permissions/permission_record.hpp"
#include "permissions/registry_files.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::onboarding {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using permissions::ApprovalMode;
using permissions::CapabilityRule;
using permissions::PermissionRecord;
using test::capability;

// The summary of a draft in which nothing was answered, for the account that SetUp signs in. It
// shows the default executor and approval mode, and several tests compare against it.
constexpr std::string_view kDefaultSummary =
    "Понял так. пользователь «login-u1». выполнение: Только показывать. подтверждение: Спрашивать, когда "
    "меняет. разрешения, папки и уровни доступа — в разделе «Настройки»";

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The draft is kept outside the fixture, so it is cleared at both ends. A draft left by
        // one test would otherwise decide the step at which the next test starts.
        clear_onboarding_draft();
        ASSERT_TRUE(appdata_.open("kelno-onboarding"));
        // The registry is written where the sandbox looks for it, and only then does the session
        // begin. Every test therefore starts signed in as u1 with three capabilities: files.read
        // verified at T1, files.write unverified, and shell.run needing T5.
        sandbox_.emplace(appdata_.dir(), app_);
        // "../../data/capabilities.json" from the working folder.
        test::write_file(
            appdata_.dir() / "data/capabilities.json",
            test::registry_text({capability("files.read", "T1", true), capability("files.write", "T1", false),
                                 capability("shell.run", "T5", true)}));
        ASSERT_TRUE(session_.begin("u1"));
    }
    // Teardown runs in reverse order: the session ends before the sandbox and the temporary
    // appdata go away.
    void TearDown() override {
        session_.end();
        sandbox_.reset();
        appdata_.close();
        clear_onboarding_draft();
    }

    // Runs one onboarding command from the command table with a JSON payload. The ok and error
    // helpers below unwrap the answer or the error text.
    CommandResult run(std::string_view name, std::string payload = "{}") {
        return test::run_command(onboarding_command_entries(), app_, name, std::move(payload));
    }
    Json ok(std::string_view name, std::string payload = "{}") {
        return test::parsed_answer<Json>(name, run(name, std::move(payload)));
    }
    std::string error(std::string_view name, std::string payload = "{}") {
        return test::error_text(name, run(name, std::move(payload)));
    }

    fs::path record_file() const { return appdata_.root() / "users/u1/permissions.json"; }
    // A load failure is reported and an empty record is returned, so the caller's comparison still
    // runs and fails where it can be seen.
    PermissionRecord saved() {
        auto r = permissions::load_permission_record(record_file());
        EXPECT_TRUE(r) << r.error();
        return r ? *r : PermissionRecord{};
    }
    // Writes through the signed-in account, so it needs a session. The tests use it to stand for a
    // record saved earlier.
    void save(const PermissionRecord& record) {
        auto scope = app_.account();
        ASSERT_TRUE(scope);
        ASSERT_TRUE(permissions::save_permission_record((*scope)->start_task(), record));
    }

    // Declared first so that it outlives session_, which is built on it and destroyed before it.
    App app_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
    // Optional so that it can be built in SetUp after the appdata opens and reset before the
    // appdata closes.
    std::optional<test::RegistrySandbox> sandbox_;
};

TEST_F(OnboardingTest, StepsGoInOrderAndRefuseOutOfTurn) {
    // Before any start, every step command refuses with the same not-started text.
    for (auto name : {"onboarding_preview", "onboarding_confirm", "onboarding_apply"})
        EXPECT_EQ(error(name), "знакомство не начато") << name;

    EXPECT_EQ(ok("onboarding_start")["step"], "introduction");
    EXPECT_EQ(error("onboarding_confirm"), "подтвердить можно только на итоге, а сейчас шаг «introduction»");
    EXPECT_EQ(error("onboarding_apply"), "знакомство не закончено: сначала дойди до итога");
    EXPECT_FALSE(fs::exists(record_file()));

    // Whatever is said moves the dialogue on; the view stays Russian.
    Json reply = ok("onboarding_say", R"({"text": "", "lang": "en"})");
    EXPECT_EQ(reply["understood"], true);
    EXPECT_EQ(reply["next"]["step"], "summary");
    EXPECT_EQ(reply["next"]["title"], "Итог");
    EXPECT_EQ(reply["next"]["index"], 2);
    EXPECT_EQ(reply["summary"], kDefaultSummary);
    EXPECT_EQ(reply["finished"], false);
    // At the summary, apply still refuses until the user agrees.
    EXPECT_EQ(error("onboarding_apply"), "знакомство не закончено: сначала дойди до итога");
    EXPECT_EQ(ok("onboarding_say", R"({"text": "да"})")["finished"], true);

    Json result = ok("onboarding_apply");
    EXPECT_EQ(result["summary"], kDefaultSummary);
    EXPECT_EQ(result["settings"]["executor"]["value"], "dry-run");
    // Nothing was answered, so the written record equals a default one.
    EXPECT_EQ(saved(), PermissionRecord{});

    // confirm finishes the dialogue from the summary, without a second "say".
    ok("onboarding_start");
    ok("onboarding_say", R"({"text": "x"})");
    ok("onboarding_set_modes", R"({"executor": "live"})");
    // At the summary, confirm both finishes the dialogue and writes the record.
    EXPECT_NE(ok("onboarding_confirm")["summary"].get<std::string>().find("выполнение: Выполнять"),
              std::string::npos);
    EXPECT_EQ(saved().executor, permissions::Executor::Live);
    // ... and apply writes the same answers again.
    save(PermissionRecord{});
    // The record was just reset to default, and apply writes Live again, so the finished draft is
    // still kept.
    ok("onboarding_apply");
    EXPECT_EQ(saved().executor, permissions::Executor::Live);
}

TEST_F(OnboardingTest, StepViewsAndThePrompt) {
    const std::string block_start =
        "Ты локальный ИИ-хелпер на Linux. Всё работает на компьютере пользователя, ничего не отправляется "
        "наружу.\n\nСейчас первый запуск, ты знакомишься с пользователем.\n\nТВОИ ВОЗМОЖНОСТИ СЕЙЧАС.\n"
        "Доступно:\n";
    const std::string block_end =
        "\nНе обещай то, что во второй списке. Если пользователь спросит недоступное, скажи прямо, что не "
        "умеешь, и объясни причину.\n\n";
    const std::string intro_task =
        "ЗАДАЧА. Поздоровайся с пользователем по имени «login-u1». Не спрашивай, как его зовут: логин уже "
        "известен из входа. Скажи, что разрешения, папки и уровни доступа теперь настраиваются в разделе "
        "«Настройки». Не задавай вопросов о разрешениях и не перечисляй их. Предложи начать работу.";
    // files.read is verified at T1 and so is available. files.write is unverified and shell.run
    // needs T5, so both are listed as unavailable, each with its reason.
    const std::string prompt = block_start +
                               "- files.read: что files.read\n"
                               "\nНедоступно:\n"
                               "- files.write: что files.write (Ещё не сделано)\n"
                               "- shell.run: что shell.run (Не хватает ресурсов)\n" +
                               block_end + intro_task;

    struct Case {
        const char* payload;
        const char* title;
        const char* what;
    };
    // Only the exact "en" gives an English title and what; "EN" and a missing lang give Russian
    // ones. The prompt stays Russian in every case, and each start puts the draft back at step 1
    // of 2.
    for (const Case& c : {Case{R"({"lang": "en"})", "Welcome", "your profile"},
                          Case{R"({"lang": "EN"})", "Знакомство", "твой профиль"},
                          Case{R"({})", "Знакомство", "твой профиль"}}) {
        EXPECT_EQ(ok("onboarding_start", c.payload), Json({{"step", "introduction"},
                                                           {"title", c.title},
                                                           {"index", 1},
                                                           {"total", 2},
                                                           {"what", c.what},
                                                           {"prompt", prompt}}))
            << c.payload;
    }

    // The summary's task; without a registry both lists say so.
    fs::remove(appdata_.dir() / "data/capabilities.json");
    // With the registry gone, both lists show placeholder lines instead of the command failing.
    ok("onboarding_say", R"({"text": ""})");
    Json view = ok("onboarding_current", R"({"lang": "en"})");
    EXPECT_EQ(view["title"], "Summary");
    EXPECT_EQ(view["what"], "check it and start");
    EXPECT_EQ(view["prompt"], block_start + "- (пока ничего)\n\nНедоступно:\n- (нет)\n" + block_end +
                                  "ЗАДАЧА. Перечисли одним абзацем, что ты понял: пользователь — «login-u1», "
                                  "разрешения, папки и уровни доступа настраиваются в «Настройках». Спроси, "
                                  "всё ли верно, и предложи начать. Ничего JSON, это последний шаг.");
}

TEST_F(OnboardingTest, GuestsAreNamedGuest) {
    struct Case {
        const char* login;
        bool guest;
        const char* name;
    };
    // A login equal to Guest in any letter case, an empty login, or the guest flag each give the
    // guest name. "guests" is not a match and is shown as written. The display name is never used.
    for (const Case& c :
         {Case{"Guest", false, "гость"}, Case{"gUeSt", false, "гость"}, Case{"", false, "гость"},
          Case{"anna", true, "гость"}, Case{"guests", false, "guests"}}) {
        // Each case needs its own session and an empty draft.
        session_.end();
        clear_onboarding_draft();
        ASSERT_TRUE(session_.begin(
            IssuedSession{UserId{"u2"}, Login{c.login}, "Анна", SessionToken{"t2"}, false}, c.guest));
        // say answers and reaches the summary even when no draft was started.
        Json reply = ok("onboarding_say", R"({"text": "привет"})");
        EXPECT_EQ(
            reply["summary"],
            "Понял так. пользователь «" + std::string(c.name) +
                "». выполнение: Только показывать. подтверждение: Спрашивать, когда меняет. разрешения, "
                "папки и уровни доступа — в разделе «Настройки»")
            << c.login;
        EXPECT_NE(reply["next"]["prompt"].get<std::string>().find("«" + std::string(c.name) + "»"),
                  std::string::npos)
            << c.login;
    }
}

TEST_F(OnboardingTest, ToolTogglesKeepKnownIdsAndEndSwitchedOff) {
    PermissionRecord before;
    before.capabilities["files.write"] = CapabilityRule{false, ApprovalMode::All};
    before.capabilities["other.rule"] = CapabilityRule{true, ApprovalMode::Never};
    save(before);

    ok("onboarding_start");
    // Unknown ids, near misses and a case variant are dropped. files.read is in both lists and
    // ends switched off, as the test name says.
    ok("onboarding_set_tools",
       R"({"enable": ["files.write", "no.such", "files.read", "FILES.READ"], "disable": ["files.read", "shell.ru"]})");
    Json preview = ok("onboarding_preview");
    EXPECT_EQ(preview["settings"]["disabled"], Json({"files.read"}));
    ok("onboarding_say", R"({"text": ""})");
    ok("onboarding_confirm");

    // The toggled ids lose their approval mode, files.write's All included. other.rule is not in
    // the registry and keeps its rule untouched, and shell.run was not matched, so it stays
    // absent.
    PermissionRecord expected = before;
    expected.capabilities = {{"files.read", CapabilityRule{false, std::nullopt}},
                             {"files.write", CapabilityRule{true, std::nullopt}},
                             {"other.rule", CapabilityRule{true, ApprovalMode::Never}}};
    EXPECT_EQ(saved(), expected);

    // Without a registry no id is known: the lists are emptied.
    fs::remove(appdata_.dir() / "data/capabilities.json");
    // With no registry every id is unknown, so this call keeps both lists empty. The record is
    // then reset to before, and apply leaves it unchanged.
    ok("onboarding_set_tools", R"({"enable": ["files.read"], "disable": ["files.write"]})");
    save(before);
    ok("onboarding_apply");
    EXPECT_EQ(saved(), before);
}

TEST_F(OnboardingTest, ModesFoldersAndWholeDiskOnlyChangeWhatWasAnswered) {
    // A refused value changes nothing, the valid one beside it included.
    EXPECT_EQ(error("onboarding_set_modes", R"({"executor": "live", "approval": "sometimes"})"),
              "не понял уровень доступа «sometimes»: unknown variant `sometimes`, expected one of `actions`, "
              "`all`, `never`");
    // The invalid approval above also dropped the valid executor beside it, and no draft was
    // created.
    EXPECT_EQ(error("onboarding_preview"), "знакомство не начато");
    EXPECT_EQ(error("onboarding_set_modes", R"({"executor": "", "approval": "all"})"),
              "не понял режим выполнения «»: unknown variant ``, expected `dry-run` or `live`");

    PermissionRecord before;
    before.whole_disk_read = true;
    const fs::path kept = appdata_.dir() / "kept";
    before.allowed_folders = {kept};
    save(before);

    // Created by a setting command, at the introduction.
    EXPECT_EQ(ok("onboarding_set_modes", R"({"executor": "live", "approval": null})")["next"]["step"],
              "introduction");
    // The executor call just before created the draft at the introduction, and its null approval
    // counted as not answered. Here only approval is answered.
    ok("onboarding_set_modes", R"({"approval": "never"})");
    // The expected record keeps before's whole-disk flag and folder, so this false flag and the
    // empty list below leave them as saved.
    ok("onboarding_set_whole_disk", R"({"enabled": false})");
    ok("onboarding_set_paths", R"({"paths": []})");
    EXPECT_EQ(ok("onboarding_preview")["summary"],
              "Понял так. пользователь «login-u1». выполнение: Выполнять. подтверждение: Не спрашивать. "
              "разрешения, папки и уровни доступа — в разделе «Настройки»");
    ok("onboarding_say", R"({"text": ""})");
    ok("onboarding_confirm");
    PermissionRecord expected = before;
    expected.executor = permissions::Executor::Live;
    expected.approval_mode = ApprovalMode::Never;
    EXPECT_EQ(saved(), expected);

    // Folders given replace the saved ones, sorted and without repeats.
    fs::create_directories(appdata_.dir() / "b");
    fs::create_directories(appdata_.dir() / "a");
    const std::string a = (appdata_.dir() / "a").string();
    const std::string b = (appdata_.dir() / "b").string();
    // The paths are b, a with a trailing slash, a again, and a relative "nowhere". The saved list
    // is a then b: the slash form merges with a, and "nowhere" is gone.
    ok("onboarding_set_paths", "{\"paths\": [" + Json(b).dump() + ", " + Json(a + "/").dump() + ", " +
                                   Json(a).dump() + ", \"nowhere\"]}");
    ok("onboarding_apply");
    EXPECT_EQ(saved().allowed_folders, (std::vector<fs::path>{a, b}));

    // The program's data folder is never offered as an allowed folder.
    const std::string data_root = appdata_.root().string();
    // The whole call is refused, so the folders saved before stay as they are.
    EXPECT_EQ(error("onboarding_set_paths", "{\"paths\": [" + Json(data_root).dump() + "]}"),
              "нельзя разрешить папку " + data_root + ": она пересекается с данными или файлами Kelno");
    ok("onboarding_apply");
    EXPECT_EQ(saved().allowed_folders, (std::vector<fs::path>{a, b}));
}

TEST_F(OnboardingTest, CurrentStepFollowsTheSavedRecordAndSignOutEndsTheDraft) {
    // A new account starts at the introduction.
    EXPECT_EQ(ok("onboarding_current")["step"], "introduction");
    EXPECT_EQ(error("onboarding_apply"), "знакомство не закончено: сначала дойди до итога");

    // An account with a record is done already: apply works at once.
    save(PermissionRecord{});
    // Because a record was saved before this session, the account counts as done: the draft
    // restarts at the summary, and apply needs no say.
    session_.end();
    clear_onboarding_draft();
    ASSERT_TRUE(session_.begin("u1"));
    EXPECT_EQ(ok("onboarding_current")["step"], "summary");
    ok("onboarding_set_whole_disk", R"({"enabled": true})");
    ok("onboarding_apply");
    EXPECT_TRUE(saved().whole_disk_read);

    // The sign-out discards the draft.
    ASSERT_TRUE(auth::sign_out(app_, SessionToken{session_.token()}));
    // Signing out ended the draft. The preview first asks for a login, and after signing in again
    // no draft exists.
    EXPECT_EQ(error("onboarding_preview"), "требуется вход в Kelno");
    session_.end();
    ASSERT_TRUE(session_.begin("u1"));
    EXPECT_EQ(error("onboarding_preview"), "знакомство не начато");
}

}  // namespace
}  // namespace kelno::onboarding
