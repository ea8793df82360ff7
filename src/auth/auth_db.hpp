#pragma once
// auth.db: the accounts of this installation and their remembered sessions.
//
//   users    (id, login UNIQUE, display_name, password_hash, created_at, last_login_at)
//   sessions (id, user_id -> users.id, token_hash UNIQUE, remember_me, created_at, expires_at)
//
// Only remembered sign-ins have a sessions row (30 days); the token itself is
// never stored, only hash_token of it. Every user opens its own connection
// and drops it when done.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/session.hpp"
#include "foundation/sqlite.hpp"

namespace kelno::auth {

// <data root>/auth.db.
std::filesystem::path auth_db_path();

// Opens auth.db (creating the data root and the file, mode 0600, when
// missing) with a busy timeout and foreign keys on, makes sure the schema is
// there and purges the sessions rows that have expired or have no expiry.
// Errors: the system's message for the folder, the database's otherwise.
Result<sqlite::Db> open_auth_db();

// A new session for the account: a fresh token; with remember_me also a
// sessions row valid for 30 days. Error: the database's message.
Result<IssuedSession> create_session(sqlite::Db& db, const UserId& user_id, const Login& login,
                                     const std::string& display_name, bool remember_me);

// Deletes the sessions row of the token, if any. Error: the database's message.
Status delete_session(sqlite::Db& db, const SessionToken& token);

// Deletes the account's sessions rows and its users row in one transaction.
// Fails with "профиль уже удалён или изменился" unless exactly one users row
// went; any failure rolls everything back.
Status delete_user_rows(sqlite::Db& db, const UserId& user_id);

}  // namespace kelno::auth
