#pragma once
// Signing in and out: registration, password sign-in, guest entry, the
// restore of a remembered session, logout, the account list and the deletion
// of an account. The command entries (auth/commands.cpp) only read the
// arguments, call these and write the answers.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.hpp"
#include "foundation/result.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::auth {

// Stores the session, creates the profile folders (the profile folder itself
// private to this user) and loads the account's permission settings, stored
// settings and agent mode. Any failure after the session was stored ends it
// again. Errors: "сначала завершите текущую сессию"; "не удалось создать
// каталог профиля: " + system message; those of the account state reload.
Status begin_session(AppContext& app, const IssuedSession& issued, bool guest);

// Empties the session store when `token` is the signed-in session's
// ("токен не соответствует активной сессии" otherwise).
Status end_session(AppContext& app, const SessionToken& token);

// Creates an account and signs it in (not remembered). A remembered session
// of another account is forgotten only once the new session has begun, so a
// failed registration leaves it in place.
Result<IssuedSession> register_account(AppContext& app, std::string_view login, std::string_view password,
                                       std::string_view display_name);

// Signs an account in by password; with remember_me the session also gets a
// 30-day row and the remembered-session file.
Result<IssuedSession> sign_in(AppContext& app, std::string_view login, std::string_view password,
                              bool remember_me);

// Signs a guest in: a fresh id, nothing in auth.db, a profile folder under
// "guest-sessions" that the logout deletes.
Result<IssuedSession> sign_in_as_guest(AppContext& app);

// The signed-in session, or else the one the remembered-session file names
// while its row lives.
Result<IssuedSession> restore_session(AppContext& app);

// Ends the session of `token`: first its account scope is closed, which stops
// the account's tasks and runs its stop steps (lib/account_services.hpp
// lists them in order: the agent task, automatic approval, the browser
// connections, skill workers and MCP servers, the generation, the
// push-to-talk hotkey and speech recognition, the chat model server and the
// model status, a legacy import); then the remembered session, the session
// row, the session itself, a guest's folder, the permission settings, the
// onboarding draft and the agent mode. Nothing happens for a token that is not the signed-in
// session's ("токен не соответствует активной сессии").
Status sign_out(AppContext& app, const SessionToken& token);

struct ProfileEntry {
    std::string login;
    std::string display_name;
};

// The accounts ordered by login (ASCII case ignored); only while nobody is
// signed in.
Result<std::vector<ProfileEntry>> list_profiles(AppContext& app);

struct AccountDeletion {
    std::string login;                  // normalised
    bool private_data_removed = false;  // false when only the last removal failed
};

// Deletes an account after checking its password: its private folder is moved
// aside, its rows are deleted (the folder moves back when they cannot be),
// then the folder is removed. Once the rows are gone the account is gone,
// even when its folder could not be removed.
Result<AccountDeletion> delete_account(AppContext& app, std::string_view login, std::string_view password);

// The sign-in answer: {"user": {"id", "login", "displayName"}, "token", "rememberMe"}.
std::string user_json(const IssuedSession& issued);

// Tests watch the logout run its steps in order: the observer receives each
// step's name as the step starts. Empty to stop watching.
void observe_logout_steps(AppContext& app, std::function<void(std::string_view step)> observer);

}  // namespace kelno::auth
