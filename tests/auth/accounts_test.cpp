/*
 * Drives the account commands through the AuthTest fixture by name, checking each outcome in the
 * answer JSON, the users and sessions tables, the profile folders and the protected
 * remembered-session file. drop_session sits between steps, so a remembered token must be restored
 * from the file alone. Sign-in, guest entry and the profile list refuse while an account is
 * active, and failures must leave no account, no stray row and no remembered file. RunningWork
 * fills each per-account state it names so the logout tests can watch every part stopped, in
 * order, before the session ends.
 */
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "agent_modes/mode.hpp"
#include "auth/remember.hpp"
#include "auth_fixture.hpp"
#include "chat/stop_flag.hpp"
#include "core/paths.hpp"
#include "engine/state.hpp"
#include "platform/protected_file.hpp"
#include "voice/state.hpp"
#include "voice/stop.hpp"

namespace kelno::test {
namespace {

using agent_modes::AgentMode;
using engine::ModelStatus;
using engine::SidecarProcess;
using json = nlohmann::ordered_json;
// The purpose and empty account the tests use to read and write the remembered file; the restore
// cases write with this pair and expect the app to decrypt it, so it must match what sign-in uses.
constexpr platform::ProtectedUse kRememberedUse{.purpose = "remembered-session", .account = ""};

// A password hash must be argon2id in the encoded string form with these exact cost parameters, a
// 22-character salt and a 43-character hash, that is 16 and 32 bytes in unpadded base64.
const std::regex kPhc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");

// lstat reports a link's own mode rather than its target's; the mask keeps permission, setuid,
// setgid and sticky bits, and a failed call fails the test and yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(AuthTest, RegisterNormalisesLoginCreatesProfileAndSignsIn) {
    // The login is trimmed and lower-cased and the display name trimmed, which the answer must
    // show.
    json a = register_user(" Team.Lead_01 ", "password1", "  Тимлид  ");
    const std::string id = a["user"]["id"];
    EXPECT_TRUE(is_hex64(id));
    EXPECT_EQ(a["user"]["login"], "team.lead_01");
    EXPECT_EQ(a["user"]["displayName"], "Тимлид");
    EXPECT_TRUE(is_hex64(a["token"]));
    EXPECT_EQ(a["rememberMe"], false);
    // The raw answer is compared as text, pinning key order and rememberMe false.
    EXPECT_EQ(*call("auth_session"), R"({"user":{"id":")" + id +
                                         R"(","login":"team.lead_01","displayName":"Тимлид"},"token":")" +
                                         a["token"].get<std::string>() + R"(","rememberMe":false})");

    const fs::path profile = root() / "users" / id;
    for (const char* sub : {"", "data", "attachments", "skills"}) {
        EXPECT_TRUE(fs::is_directory(profile / sub)) << sub;
    }
    // Only the owner may enter the profile folder or read the auth database.
    EXPECT_EQ(mode_of(profile), 0700u);
    EXPECT_EQ(mode_of(auth_db_path()), 0600u);

    {
        auto d = db();
        auto stmt = d.prepare("SELECT login, display_name, password_hash FROM users WHERE id = ?1");
        ASSERT_TRUE(stmt->bind_all(id));
        ASSERT_TRUE(stmt->step().value_or(false));
        EXPECT_EQ(stmt->column_text(0), "team.lead_01");
        EXPECT_EQ(stmt->column_text(1), "Тимлид");
        EXPECT_TRUE(std::regex_match(stmt->column_text(2), kPhc)) << stmt->column_text(2);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);  // not remembered: no row

    logout(a);
    EXPECT_TRUE(fs::is_directory(profile));  // a registered profile stays
    // Sign-in applies the same lower-casing, so the upper-case login finds the account and is
    // issued a new token.
    json b = login("TEAM.LEAD_01");
    EXPECT_EQ(b["user"]["id"], id);
    EXPECT_NE(b["token"], a["token"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE last_login_at IS NOT NULL"), 1);
}

TEST_F(AuthTest, RegisterRefusesBadInputAndSignsNobodyIn) {
    const std::string login_len = "login должен содержать от 3 до 64 символов";
    const std::string login_chars = "login может содержать только латинские буквы, цифры, точку, дефис и _";
    const std::string pw = "пароль должен содержать минимум 8 символов";
    const std::string name = "укажите имя пользователя длиной до 120 символов";
    std::string long_name;
    // 121 two-byte letters: 242 bytes but 121 characters, one over the name limit, so the limit
    // counts characters.
    for (int i = 0; i < 121; ++i) long_name += "я";
    struct Case {
        std::string login, password, display_name, error;
    } cases[] = {
        {"ab", "password1", "Имя", login_len},
        {"  a!  ", "password1", "Имя", login_len},  // length is judged before characters
        {std::string(65, 'a'), "password1", "Имя", login_len},
        {"абвг", "password1", "Имя", login_chars},  // 8 bytes, not Latin
        {"team lead", "password1", "Имя", login_chars},
        {"user", "1234567", "Имя", pw},
        {"user", "абвгдеж", "Имя", pw},  // 7 characters in 14 bytes
        {"user", "password1", " \t\u3000 ", name},
        {"user", "password1", long_name, name},
    };
    // Each refusal must also leave nobody signed in, checked after every case.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("auth_register",
                           {{"login", c.login}, {"password", c.password}, {"displayName", c.display_name}}),
                  c.error)
            << c.login << " / " << c.password << " / " << c.display_name;
        EXPECT_FALSE(app.account());
    }

    // The limits themselves pass: 8 Cyrillic letters, 120 Cyrillic characters.
    long_name.resize(long_name.size() - std::string("я").size());
    json ok_user = register_user("cyr", "абвгдежз", long_name);
    EXPECT_EQ(ok_user["user"]["displayName"], long_name);
}

TEST_F(AuthTest, TakenLoginFailsWithoutTouchingTheRememberedSession) {
    json a = register_user("alice");
    logout(a);
    json remembered = login("alice", "password1", true);
    drop_session();  // restart
    // The file exists here, so the checks below show both failed registrations left it alone.
    ASSERT_TRUE(fs::exists(remembered_session_path()));

    // " ALICE " normalises to the taken "alice", so the unique index on login rejects it and the
    // database message is passed through.
    EXPECT_EQ(error_of("auth_register",
                       {{"login", " ALICE "}, {"password", "password2"}, {"displayName", "Другая"}}),
              "не удалось создать пользователя: UNIQUE constraint failed: users.login");
    EXPECT_FALSE(app.account());
    // An invalid attempt fails validation before any database work.
    EXPECT_EQ(error_of("auth_register", {{"login", "x"}, {"password", "p"}, {"displayName", ""}}),
              "login должен содержать от 3 до 64 символов");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

    // The other account's remembered session survived both failures.
    json restored = ok("auth_session");
    EXPECT_EQ(restored["user"]["login"], "alice");
    EXPECT_EQ(restored["token"], remembered["token"]);

    // A registration that succeeds forgets it.
    logout(restored);
    login("alice", "password1", true);
    drop_session();
    register_user("bob");
    EXPECT_FALSE(fs::exists(remembered_session_path()));
}

TEST_F(AuthTest, SignInErrors) {
    register_user("carol");
    // While the registered account is still active a sign-in is refused, even with its own correct
    // password.
    EXPECT_EQ(error_of("auth_login", {{"login", "carol"}, {"password", "password1"}, {"rememberMe", false}}),
              "сначала завершите текущую сессию");
    drop_session();
    // A wrong password and an unknown login get the same message, so the answer does not tell
    // which logins exist.
    const std::string bad = "неверный login или пароль";
    EXPECT_EQ(error_of("auth_login", {{"login", "carol"}, {"password", "password2"}, {"rememberMe", true}}),
              bad);
    EXPECT_EQ(error_of("auth_login", {{"login", "nobody"}, {"password", "password1"}, {"rememberMe", true}}),
              bad);
    // The login's format is checked before any lookup, so "no" gets the length error rather than
    // the generic one.
    EXPECT_EQ(error_of("auth_login", {{"login", "no"}, {"password", "password1"}, {"rememberMe", true}}),
              "login должен содержать от 3 до 64 символов");
    EXPECT_FALSE(app.account());
    EXPECT_FALSE(fs::exists(remembered_session_path()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(AuthTest, RememberedSessionSurvivesARestartForThirtyDays) {
    register_user("dave");
    drop_session();
    json a = login("dave", "password1", true);
    EXPECT_EQ(a["rememberMe"], true);

    const fs::path file = remembered_session_path();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    // The token must not appear in the file's raw bytes; only read_protected_file with the same
    // use recovers it.
    EXPECT_EQ(read_file(file).find(a["token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(*platform::read_protected_file(file, kRememberedUse), a["token"].get<std::string>());

    {
        auto d = db();
        // julianday differences are in days, so the tolerance of 0.001 day allows about 86 seconds
        // between writing the row and this query.
        auto stmt = d.prepare(
            "SELECT remember_me, token_hash, julianday(expires_at) - julianday('now') FROM sessions");
        ASSERT_TRUE(stmt->step().value_or(false));
        EXPECT_EQ(stmt->column_int64(0), 1);
        // The table keeps only the token's hash, never the token.
        EXPECT_EQ(stmt->column_text(1), hash_token(SessionToken{a["token"].get<std::string>()}).value());
        EXPECT_NEAR(stmt->column_double(2), 30.0, 0.001);
        // A second step with no row proves exactly one session row exists.
        EXPECT_FALSE(stmt->step().value_or(true));
    }

    drop_session();  // restart
    // The restored answer must match the original sign-in JSON exactly, token and rememberMe
    // included.
    EXPECT_EQ(ok("auth_session").dump(), a.dump());
    EXPECT_EQ(ok("auth_session").dump(), a.dump());  // while signed in: the same answer

    // A later sign-in without remember-me forgets the file; the row stays.
    drop_session();
    login("dave");
    EXPECT_FALSE(fs::exists(file));
    // The earlier remembered row stays and a sign-in without remember-me adds none, so the count
    // stays 1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
    drop_session();
    // The file is gone, so restore finds nothing even though the remembered row still exists.
    EXPECT_EQ(error_of("auth_session"), "сохранённая сессия не найдена");

    // Logout of a remembered session removes both file and row.
    json b = login("dave", "password1", true);
    logout(b);
    EXPECT_FALSE(fs::exists(file));
    // Only this session's row is counted, by its hash; the older remembered row is outside this
    // check.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE token_hash = '" +
                    hash_token(SessionToken{b["token"].get<std::string>()}).value() + "'"),
              0);
}

TEST_F(AuthTest, BadRememberedFilesAreRefusedAndDeleted) {
    const std::string hex63(63, 'a');
    // raw is written unprotected and protected_ through write_protected_file; error is matched as
    // a prefix because a decryption failure appends detail.
    struct Case {
        const char* what;
        std::optional<std::string> raw;         // written as is
        std::optional<std::string> protected_;  // protected first
        std::string error;                      // prefix of the answer
    } cases[] = {
        {"empty", std::string(), {}, "файл Remember Me повреждён или имеет недопустимый размер"},
        {"too big", std::string(16385, 'x'), {}, "файл Remember Me повреждён или имеет недопустимый размер"},
        {"not protected", std::string("plain token"), {}, "Windows не смог расшифровать данные: "},
        {"63 hex", {}, hex63, "токен Remember Me имеет неверный формат"},
        {"65 hex", {}, hex63 + "aa", "токен Remember Me имеет неверный формат"},
        {"not hex", {}, std::string(64, 'g'), "токен Remember Me имеет неверный формат"},
        {"not UTF-8", {}, std::string(63, 'a') + "\xff", "токен Remember Me повреждён"},
        // Passes the format check; stored tokens are lower-case, so no row matches.
        {"upper hex", {}, std::string(64, 'A'), "сессия недействительна"},
    };
    // Each case writes the file afresh, relying on the previous case's refusal to have deleted it.
    for (const auto& c : cases) {
        if (c.raw) {
            write_file(remembered_session_path(), *c.raw);
        } else {
            ASSERT_TRUE(
                platform::write_protected_file(remembered_session_path(), *c.protected_, kRememberedUse));
        }
        auto r = call("auth_session");
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
        // Every refused file is deleted, so the next restore does not meet the same bad file
        // again.
        EXPECT_FALSE(fs::exists(remembered_session_path())) << c.what;
        EXPECT_FALSE(app.account()) << c.what;
    }
}

TEST_F(AuthTest, WhatIsNotAFileInTheTokensPlaceIsRemovedAndCountsAsNone) {
    // A real remembered token elsewhere: a link to it must not sign anyone in.
    register_user("fay");
    drop_session();
    login("fay", "password1", true);
    // Moves a valid remembered file away so the link cases point at something that would sign in
    // if followed.
    const fs::path real = root() / "elsewhere.dpapi";
    fs::rename(remembered_session_path(), real);
    drop_session();

    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> plants = {
        {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
        {"link", [&](const fs::path& p) { fs::create_symlink(real, p); }},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(root() / "nowhere", p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    // Every plant uses the same path, so the previous case's removal is what lets the next one be
    // created; create_symlink fails on an existing path.
    for (const auto& [what, plant] : plants) {
        plant(remembered_session_path());
        EXPECT_EQ(error_of("auth_session"), "сохранённая сессия не найдена") << what;
        std::error_code ec;
        // symlink_status inspects the entry itself, so a dangling link still counts as present
        // until it is removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(remembered_session_path(), ec))) << what;
        EXPECT_FALSE(app.account()) << what;
    }
    EXPECT_TRUE(fs::is_regular_file(real)) << "the link's target must be left alone";

    // The next remembered sign-in is saved and restored as usual.
    fs::remove(real);
    login("fay", "password1", true);
    drop_session();
    // Restore succeeds again, so the path is usable after the removals.
    EXPECT_TRUE(call("auth_session"));
}

TEST_F(AuthTest, RememberedTokenNeedsALiveRememberedRow) {
    json a = register_user("erin");
    drop_session();
    const std::string id = a["user"]["id"];
    struct Case {
        const char* what;
        const char* expires;
        int remember;
        std::string error;
    } cases[] = {
        {"expired", "datetime('now', '-1 seconds')", 1, "сессия недействительна"},
        {"not remembered", "datetime('now', '+1 days')", 0, "для этой сессии не включён автоматический вход"},
    };
    // Each case writes a fresh protected token and inserts its row directly, with the expiry given
    // as an SQL expression relative to the database clock.
    for (const auto& c : cases) {
        const std::string token = random_token();
        ASSERT_TRUE(platform::write_protected_file(remembered_session_path(), token, kRememberedUse));
        auto d = db();
        ASSERT_TRUE(d.execute(std::string("INSERT INTO sessions (id, user_id, token_hash, remember_me, "
                                          "expires_at) VALUES (?1, ?2, ?3, ?4, ") +
                                  c.expires + ")",
                              random_token(), id, hash_token(SessionToken{token}).value(), c.remember));
        // An expired row and a row without remember_me each refuse with their own message, delete
        // the file and sign nobody in.
        EXPECT_EQ(error_of("auth_session"), c.error) << c.what;
        EXPECT_FALSE(fs::exists(remembered_session_path())) << c.what;
        EXPECT_FALSE(app.account()) << c.what;
    }
}

TEST_F(AuthTest, GuestEntersOnceAndLeavesNothingBehind) {
    json g = ok("auth_guest");
    const std::string id = g["user"]["id"];
    // A guest id is "guest-" followed by 64 hex characters, and its files live under
    // guest-sessions rather than users.
    EXPECT_TRUE(id.starts_with("guest-") && is_hex64(id.substr(6)));
    EXPECT_EQ(g["user"]["login"], "guest");
    EXPECT_EQ(g["user"]["displayName"], "Гость");
    EXPECT_EQ(g["rememberMe"], false);
    const fs::path folder = root() / "guest-sessions" / id;
    EXPECT_TRUE(fs::is_directory(folder / "data"));

    // A second guest is refused, and the active session keeps the first id.
    EXPECT_EQ(error_of("auth_guest"), "сначала завершите текущую сессию");
    EXPECT_EQ((*app.account())->session().user_id.value(), id);  // the first guest stays
    EXPECT_EQ(error_of("auth_profiles_list"), "сначала завершите текущую сессию");

    logout(g);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(app.account());
    // The guest wrote no users or sessions rows, and logout removed its folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users") + count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(*call("auth_remember_supported"), "true");
}

TEST_F(AuthTest, ProfilesListInLoginOrder) {
    EXPECT_EQ(ok("auth_profiles_list"), json::array());
    // Registered out of order and with "Alice" capitalised: the list follows the stored lower-case
    // login while displayName keeps what was given.
    for (const char* l : {"mike", "Alice", "bob"}) {
        register_user(l, "password1", l);
        drop_session();
    }
    EXPECT_EQ(*call("auth_profiles_list"),
              R"([{"login":"alice","displayName":"Alice"},{"login":"bob","displayName":"bob"},)"
              R"({"login":"mike","displayName":"mike"}])");
}

// Everything a signed-in account may have running, set up as if it ran.
struct RunningWork {
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    // The speech child's pid, kept so the logout test can check the process itself is gone once
    // the slot is emptied.
    std::uint32_t asr_pid = 0;

    void start(App& app) {
        app.states.sidecar.process =
            std::shared_ptr<SidecarProcess>(owner, reinterpret_cast<SidecarProcess*>(owner.get()));
        app.states.model.status.emplace().running = true;
        platform::ProcessSpec spec;
        // A 30-second sleep outlives any test, so a missing process later means something ended
        // it.
        spec.program = "/bin/sleep";
        spec.args = {"30"};
        auto child = platform::spawn_process(spec);
        ASSERT_TRUE(child) << child.error();
        asr_pid = child->pid();
        store_child_process(app.states.voice.asr_server, std::move(*child));
        // Only the keys matter; the checks test these maps for emptiness, not their values.
        app.states.workers->workers["skill-a"] = nullptr;
        app.states.mcp->servers["skill-b"] = nullptr;
        app.states.permissions.record.cloud_allowed = true;
        app.states.voice.push_to_talk.enabled = true;
        app.states.voice.push_to_talk.key_held = true;
        app.states.agent_mode.auto_approve = true;
        app.states.agent_mode.mode = AgentMode::Plan;
    }

    // True only when every part start() set up is still in place; key_held is left out here but
    // checked in all_stopped.
    static bool all_running(App& app) {
        return app.states.sidecar.process && app.states.model.status &&
               holds_child_process(app.states.voice.asr_server) && !app.states.workers->workers.empty() &&
               !app.states.mcp->servers.empty() && app.states.permissions.record.cloud_allowed &&
               app.states.voice.push_to_talk.enabled && app.states.agent_mode.auto_approve &&
               app.states.agent_mode.mode == AgentMode::Plan;
    }

    // Besides emptied slots, cloud permission and push-to-talk must be off and the agent mode back
    // to Build.
    static bool all_stopped(App& app) {
        return !app.states.sidecar.process && !app.states.model.status &&
               !holds_child_process(app.states.voice.asr_server) && app.states.workers->workers.empty() &&
               app.states.mcp->servers.empty() && !app.states.permissions.record.cloud_allowed &&
               !app.states.voice.push_to_talk.enabled && !app.states.voice.push_to_talk.key_held &&
               !app.states.agent_mode.auto_approve && app.states.agent_mode.mode == AgentMode::Build;
    }
};

TEST_F(AuthTest, LogoutWithAWrongTokenChangesNothing) {
    std::vector<std::string> steps;
    observe_logout_steps(app, [&](std::string_view s) { steps.emplace_back(s); });
    RunningWork work;
    work.start(app);
    const std::string mismatch = "токен не соответствует активной сессии";
    // With no account no token can match, so the answer is the mismatch message.
    EXPECT_EQ(error_of("auth_logout", {{"token", random_token()}}), mismatch);  // nobody signed in

    json g = ok("auth_guest");
    work.start(app);  // signing in loaded the account's own settings and mode
    const std::string token = g["token"];
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A random token, an empty one, one a character short and the right one in upper case are all
    // refused, so the comparison is exact and case-sensitive.
    for (const std::string& wrong : {random_token(), std::string(), token.substr(1), upper}) {
        EXPECT_EQ(error_of("auth_logout", {{"token", wrong}}), mismatch) << wrong;
    }
    // No logout step ran and every running part survived.
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(RunningWork::all_running(app));
    EXPECT_TRUE(app.account());
}

TEST_F(AuthTest, LogoutWindsDownInOrderThenEndsTheSession) {
    json g = ok("auth_guest");
    RunningWork work;
    work.start(app);
    // One generation task and one plain task, so the logout must request a stop on both kinds.
    AccountTask generation = (*app.account())->start_task(AccountScope::TaskKind::Generation);
    AccountTask download = (*app.account())->start_task();
    std::vector<std::string> steps;
    observe_logout_steps(app, [&](std::string_view s) {
        steps.emplace_back(s);
        // The session ends only after every running part has been stopped.
        if (s == "end_session") {
            EXPECT_TRUE(app.account());
        }
    });

    // A successful logout answers JSON null.
    EXPECT_EQ(*call("auth_logout", {{"token", g["token"]}}), "null");
    // end_session follows every stopping step and the dropping of the remembered file and session
    // row; the guest folder, permission settings, onboarding draft and agent mode are reset only
    // after it.
    const std::vector<std::string> expected{"stop_agent",
                                            "auto_approve_off",
                                            "close_cdp_session",
                                            "close_browse_client",
                                            "stop_all_workers",
                                            "stop_all_skill_mcp_servers",
                                            "request_stop",
                                            "push_to_talk_off",
                                            "stop_voice",
                                            "stop_idle_unload",
                                            "stop_sidecar",
                                            "clear_model_status",
                                            "stop_legacy_migration",
                                            "forget_remembered_session",
                                            "delete_session_row",
                                            "end_session",
                                            "remove_guest_folder",
                                            "reset_permission_settings",
                                            "clear_onboarding_draft",
                                            "agent_mode_build"};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(RunningWork::all_stopped(app));
    // The speech server's process itself is gone, not only its slot.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(work.asr_pid)));
    EXPECT_TRUE(generation.stop_requested());
    EXPECT_TRUE(download.stop_requested());
    EXPECT_FALSE(app.account());
}

TEST_F(AuthTest, FailedBeginLeavesNoSession) {
    // A regular file where the users folder belongs makes creating the profile directory fail.
    write_file(root() / "users", "a file where the profiles should be");
    IssuedSession issued{UserId{random_token()}, Login{"frank"}, "Frank", SessionToken{random_token()},
                         false};
    // begin_session is called directly with a made-up session, skipping registration; its failure
    // must leave no account behind.
    auto r = begin_session(app, issued, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("не удалось создать каталог профиля: ")) << r.error();
    // The answer is the same as when nobody ever signed in.
    EXPECT_EQ(app.account().error(), "требуется вход в Kelno");
}

}  // namespace
}  // namespace kelno::test
