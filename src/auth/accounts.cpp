/*
 * Account registration, password and guest sign-in, remembered-session restore, logout and account
 * deletion, over auth.db, the app's session store and the profile folders on disk. Each entry
 * point except restore_session and sign_out first requires that no session is active. Each opens
 * its own auth.db connection and ends in begin_session, which stores the session, makes the
 * profile folders and reloads the account's settings. The remembered-session file and the sessions
 * row of a remembered token are made and undone together on every failure path. sign_out runs its
 * steps in a fixed order and reports each name to an optional observer under AuthState's mutex.
 */
#include "auth/accounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "agent_modes/mode.hpp"
#include "auth/auth_db.hpp"
#include "auth/auth_schema.hpp"
#include "auth/passwords.hpp"
#include "auth/profile_removal.hpp"
#include "auth/remember.hpp"
#include "auth/state.hpp"
#include "core/app_context.hpp"
#include "core/paths.hpp"
#include "core/session_store.hpp"
#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "onboarding/draft.hpp"
#include "settings/account_state.hpp"

namespace kelno::auth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kelno_lib::auth";
// One text serves an unknown login and a wrong password, so an answer never tells whether a login
// exists.
constexpr const char* kBadCredentials = "неверный login или пароль";

Status make_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(with_os_error("не удалось создать каталог профиля: ", ec));
    return {};
}

// The profile folders of a new session, the profile folder itself readable by
// this user only: it holds the account's private data.
Status create_profile_dirs(const UserPaths& paths) {
    KELNO_TRY(make_dir(paths.profile_dir.parent_path()));
    // The parents are made first with the default mode, but the profile folder itself comes from
    // mkdir with 0700 (less the umask), so it is never created more open. EEXIST is accepted, and
    // an existing folder keeps whatever mode it has.
    if (::mkdir(paths.profile_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(with_os_error("не удалось создать каталог профиля: ", errno));
    }
    // The list repeats profile_dir, which already exists, so create_directories does nothing for
    // it; an empty parent (a bare file name) stands for the current folder.
    for (const fs::path& dir :
         {paths.profile_dir, paths.settings_db.parent_path(), paths.attachments_dir, paths.skills_dir}) {
        KELNO_TRY(make_dir(dir.empty() ? fs::path(".") : dir));
    }
    return {};
}

struct AccountRow {
    UserId id;
    std::string display_name;
};

// The account of a normalised login with its password checked; an unknown
// login and a wrong password give the same text.
Result<AccountRow> find_account_by_password(sqlite::Db& db, const std::string& login,
                                            std::string_view password) {
    // The optional is empty when no users row has this login. The four text columns follow
    // kSelectUserByLogin: id, login, display name, password hash.
    KELNO_ASSIGN_OR_RETURN(auto row, db.query_row<std::string, std::string, std::string, std::string>(
                                         auth_sql::kSelectUserByLogin, login));
    if (!row) return fail(kBadCredentials);
    auto& [id, stored_login, name, hash] = *row;
    KELNO_ASSIGN_OR_RETURN(const bool ok, verify_password(password, hash));
    if (!ok) return fail(kBadCredentials);
    return AccountRow{UserId{std::move(id)}, std::move(name)};
}

}  // namespace

Status begin_session(AppContext& app, const IssuedSession& issued, bool guest) {
    KELNO_ASSIGN_OR_RETURN(const auto scope, app.sessions().begin(issued, guest));
    // The lambda gathers the steps after the store into one Status, so a single cleanup below
    // covers a failure of either.
    Status rest = [&]() -> Status {
        KELNO_TRY(create_profile_dirs(scope->paths()));
        return settings::reload_session_state(app, *scope);
    }();
    // No half-begun session stays behind.
    if (!rest) (void)end_session(app, issued.token);
    return rest;
}

Status end_session(AppContext& app, const SessionToken& token) { return app.sessions().end(token); }

Result<IssuedSession> register_account(AppContext& app, std::string_view login, std::string_view password,
                                       std::string_view display_name) {
    // All checks run before auth.db is opened and before the costly hash, so a bad login, short
    // password or bad name leaves nothing behind.
    KELNO_TRY(app.sessions().require_none());
    KELNO_ASSIGN_OR_RETURN(const std::string norm_login, validate_login(login));
    KELNO_TRY(check_new_password(password));
    KELNO_ASSIGN_OR_RETURN(const std::string name, normalize_display_name(display_name));
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_auth_db());
    const UserId id{random_token()};
    KELNO_ASSIGN_OR_RETURN(const std::string hash, hash_password(password));
    // A login that is already taken fails here on the UNIQUE constraint, and the database's
    // message is appended to the prefix.
    auto inserted = db.execute(auth_sql::kInsertUser, id.value(), norm_login, name, hash);
    if (!inserted) return fail("не удалось создать пользователя: " + inserted.error());
    // remember_me is false, so create_session writes no sessions row; the token lives only in the
    // session store.
    KELNO_ASSIGN_OR_RETURN(IssuedSession issued, create_session(db, id, Login{norm_login}, name, false));
    KELNO_TRY(begin_session(app, issued, false));
    // The machine's remembered session (another account's) goes only now that
    // the new account is signed in: a registration that fails earlier leaves
    // it alone. Should it not go, the new session ends again, or the next
    // start would sign the other account in.
    if (auto s = forget_remembered_session(); !s) {
        (void)end_session(app, issued.token);
        return fail(std::move(s.error()));
    }
    return issued;
}

Result<IssuedSession> sign_in(AppContext& app, std::string_view login, std::string_view password,
                              bool remember_me) {
    KELNO_TRY(app.sessions().require_none());
    KELNO_ASSIGN_OR_RETURN(const std::string norm_login, validate_login(login));
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_auth_db());

    // The same lookup as find_account_by_password, kept inline so the stored login and the id are
    // at hand for the session below.
    KELNO_ASSIGN_OR_RETURN(auto row, db.query_row<std::string, std::string, std::string, std::string>(
                                         auth_sql::kSelectUserByLogin, norm_login));
    if (!row) return fail(kBadCredentials);
    const auto& [id, stored_login, name, hash] = *row;
    KELNO_ASSIGN_OR_RETURN(const bool ok, verify_password(password, hash));
    if (!ok) return fail(kBadCredentials);

    // last_login_at moves only after the password matched.
    KELNO_TRY(db.execute(auth_sql::kTouchLastLogin, id));
    // Any remembered session goes before the new one is made; a failure here stops the sign-in
    // before a session exists.
    KELNO_TRY(forget_remembered_session());
    KELNO_ASSIGN_OR_RETURN(IssuedSession issued,
                           create_session(db, UserId{id}, Login{stored_login}, name, remember_me));
    if (remember_me) {
        // The sessions row exists by now; if the file cannot be written, the row is deleted so
        // that no row is left which no file names.
        if (auto s = save_remembered_session(issued.token); !s) {
            (void)delete_session(db, issued.token);
            return fail(std::move(s.error()));
        }
    }
    // When the session cannot begin, the remembered file and the row are both undone; without
    // remember_me, delete_session matches no row.
    if (auto s = begin_session(app, issued, false); !s) {
        (void)forget_remembered_session();
        (void)delete_session(db, issued.token);
        return fail(std::move(s.error()));
    }
    return issued;
}

Result<IssuedSession> sign_in_as_guest(AppContext& app) {
    KELNO_TRY(app.sessions().require_none());
    KELNO_TRY(forget_remembered_session());
    // A guest has no users row. Its id is "guest-" plus a random token, its login is always
    // "guest", and the sweep of guest-sessions keeps the entry named by the active guest's id.
    IssuedSession issued{UserId{"guest-" + random_token()}, Login{"guest"}, "Гость",
                         SessionToken{random_token()}, false};
    KELNO_TRY(begin_session(app, issued, true));
    return issued;
}

Result<IssuedSession> restore_session(AppContext& app) {
    // A session already in the store is returned as it is, without reading the remembered file or
    // auth.db.
    if (auto active = app.sessions().active()) {
        return IssuedSession{active->session.user_id, active->session.login, active->session.display_name,
                             active->token, active->remember_me};
    }
    KELNO_ASSIGN_OR_RETURN(const SessionToken token, read_remembered_token());
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_auth_db());

    // Only the token's hash is looked up, and kSelectLiveSessionAccount leaves out rows whose
    // expires_at has passed.
    KELNO_ASSIGN_OR_RETURN(auto row, db.query_row<std::string, std::string, std::string, std::int64_t>(
                                         auth_sql::kSelectLiveSessionAccount, hash_token(token).value()));
    // With no live row (expired, deleted or never there), the file is forgotten and any stale row
    // removed, so later restores do not try this token again.
    if (!row) {
        (void)forget_remembered_session();
        (void)delete_session(db, token);
        return fail("сессия недействительна");
    }
    auto& [id, login, name, remembered] = *row;
    // A row whose remember_me is not 1 gives no automatic sign-in; only the file is forgotten.
    if (remembered != 1) {
        (void)forget_remembered_session();
        return fail("для этой сессии не включён автоматический вход");
    }
    IssuedSession issued{UserId{std::move(id)}, Login{std::move(login)}, std::move(name), token, true};
    if (auto s = begin_session(app, issued, false); !s) {
        (void)forget_remembered_session();
        (void)delete_session(db, token);
        return fail(std::move(s.error()));
    }
    return issued;
}

Status sign_out(AppContext& app, const SessionToken& token) {
    auto scope = account_of(app);
    // The token is compared by hash with the active session's; with no session, or with another
    // token, nothing changes.
    if (!scope || (*scope)->session().token_hash != hash_token(token)) {
        return fail("токен не соответствует активной сессии");
    }
    // A copy is read before anything ends the session; its guest flag decides the folder removal
    // below.
    const Session session = (*scope)->session();
    auto& auth = app.state<AuthState>();
    // Each step name goes to the observer, if one is set, under the same mutex
    // observe_logout_steps takes, so replacing the observer never races a call.
    auto step = [&](std::string_view name) {
        std::lock_guard lock(auth.logout_observer_mu);
        if (auth.logout_observer) auth.logout_observer(name);
    };

    // Wind down what the account has running before the session ends, so
    // nothing it started writes on after the next account signs in.
    (*scope)->close(step);

    step("forget_remembered_session");
    // A failure here returns with the scope already closed but with the session row and the
    // session itself still in place.
    KELNO_TRY(forget_remembered_session());
    step("delete_session_row");
    // Unlike the other steps, a failed row deletion does not stop the logout; it is only logged at
    // the end.
    Status row_deleted = [&]() -> Status {
        KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_auth_db());
        return delete_session(db, token);
    }();
    step("end_session");
    KELNO_TRY(end_session(app, token));

    if (session.guest) {
        step("remove_guest_folder");
        // A guest's folder goes only after the session has ended; a failure is logged and the
        // logout still succeeds.
        if (auto s = remove_tree((*scope)->paths().profile_dir); !s) {
            // The next start sweeps it.
            log::warn(kLogTarget, "не удалось удалить папку гостя",
                      {{"path", (*scope)->paths().profile_dir.string()}, {"error", s.error()}});
        }
    }
    step("reset_permission_settings");
    settings::reset_permission_settings(app);
    step("clear_onboarding_draft");
    onboarding::clear_onboarding_draft();
    step("agent_mode_build");
    // The agent mode goes back to Build for whoever signs in next.
    app.state<agent_modes::AgentModeState>().mode.store(agent_modes::AgentMode::Build);
    if (!row_deleted) {
        log::warn(kLogTarget, "не удалось удалить запись завершённой сессии: " + row_deleted.error());
    }
    return {};
}

Result<std::vector<ProfileEntry>> list_profiles(AppContext& app) {
    KELNO_TRY(app.sessions().require_none());
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_auth_db());
    KELNO_ASSIGN_OR_RETURN(sqlite::Statement stmt, db.prepare(auth_sql::kSelectProfiles));
    std::vector<ProfileEntry> out;
    // next_row yields an empty optional once the rows run out; an error returns at once and drops
    // the rows read so far.
    for (;;) {
        KELNO_ASSIGN_OR_RETURN(auto row, stmt.next_row<std::string, std::string>());
        if (!row) break;
        auto& [login, name] = *row;
        out.push_back({std::move(login), std::move(name)});
    }
    return out;
}

Result<AccountDeletion> delete_account(AppContext& app, std::string_view login, std::string_view password) {
    KELNO_TRY(app.sessions().require_none());
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_auth_db());
    const fs::path root = app_data_root();
    KELNO_ASSIGN_OR_RETURN(const std::string norm_login, validate_login(login));
    // The password is checked before anything changes, and a wrong one gives the same text as an
    // unknown login.
    KELNO_ASSIGN_OR_RETURN(const AccountRow account, find_account_by_password(db, norm_login, password));

    KELNO_ASSIGN_OR_RETURN(
        const UserPaths paths,
        user_paths(Session{account.id, Login{norm_login}, account.display_name, TokenHash{}, false}, root));
    // The folder is renamed aside, not removed, so it can come back if the rows cannot be deleted;
    // moved is empty when the account has no profile folder.
    KELNO_ASSIGN_OR_RETURN(const auto moved, remove_profile_dir(paths.profile_dir, root, account.id.value()));

    // delete_user_rows runs in one transaction, so on its failure the users and sessions rows are
    // all still there, and the folder is renamed back.
    if (auto s = delete_user_rows(db, account.id); !s) {
        // The account stays whole: its folder goes back where it was.
        if (moved && ::rename(moved->c_str(), paths.profile_dir.c_str()) != 0) {
            // errno is saved before the message is built; both failures are reported in one text.
            const int err = errno;
            return fail(s.error() + "; приватная папка не восстановилась: " + os_error_text(err));
        }
        return fail(std::move(s.error()));
    }
    if (moved) {
        // The rows are gone, so the account counts as deleted even if the folder stays; a leftover
        // ".deleting-" folder is one that sweep_leftover_profiles removes.
        if (auto s = remove_tree(*moved); !s) {
            log::error(kLogTarget, "профиль " + norm_login +
                                       " удалён, но временную папку не удалось очистить: " + s.error());
            return AccountDeletion{norm_login, false};
        }
    }
    return AccountDeletion{norm_login, true};
}

// Example: id "u1", login "ann", name "Ann", token "t" and no remember_me give
// {"user":{"id":"u1","login":"ann","displayName":"Ann"},"token":"t","rememberMe":false}.
std::string user_json(const IssuedSession& issued) {
    json::Writer w;
    w.begin_object();
    w.key("user").begin_object();
    w.member("id", issued.id.value())
        .member("login", issued.login.value())
        .member("displayName", issued.display_name);
    w.end_object();
    w.member("token", issued.token.value()).member("rememberMe", issued.remember_me);
    w.end_object();
    return w.take();
}

void observe_logout_steps(AppContext& app, std::function<void(std::string_view step)> observer) {
    std::lock_guard lock(app.state<AuthState>().logout_observer_mu);
    // Moving in an empty function stops the reports, since step checks the observer before each
    // call.
    app.state<AuthState>().logout_observer = std::move(observer);
}

}  // namespace kelno::auth
