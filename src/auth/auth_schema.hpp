#pragma once
// auth.db: its schema and every statement the auth area runs on it, in one
// place. Parameters are numbered ?1, ?2, ... in the order the comments give.
// Times are SQLite's datetime('now') texts (UTC).

#include <string_view>

namespace kelno::auth_sql {

// Both tables and the index; safe to run on every open.
inline constexpr std::string_view kCreateSchema =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    login TEXT NOT NULL UNIQUE,\n"
    "    display_name TEXT NOT NULL,\n"
    "    password_hash TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    last_login_at TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    user_id TEXT NOT NULL,\n"
    "    token_hash TEXT NOT NULL UNIQUE,\n"
    "    remember_me INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    expires_at TEXT,\n"
    "    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sessions_user_id ON sessions(user_id);\n";

// ---- users -------------------------------------------------------------------

// ?1 id, ?2 login, ?3 display_name, ?4 password_hash.
inline constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, login, display_name, password_hash) VALUES (?1, ?2, ?3, ?4)";

// ?1 login (normalised) -> id, login, display_name, password_hash.
inline constexpr std::string_view kSelectUserByLogin =
    "SELECT id, login, display_name, password_hash FROM users WHERE login = ?1";

// ?1 id.
inline constexpr std::string_view kTouchLastLogin =
    "UPDATE users SET last_login_at = datetime('now') WHERE id = ?1";

// -> login, display_name of every account, by login with ASCII case ignored.
inline constexpr std::string_view kSelectProfiles =
    "SELECT login, display_name FROM users ORDER BY login COLLATE NOCASE";

// ?1 id.
inline constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id = ?1";

// ---- sessions ----------------------------------------------------------------

// The rows that have expired or never had an expiry.
inline constexpr std::string_view kPurgeExpiredSessions =
    "DELETE FROM sessions WHERE expires_at IS NULL OR expires_at <= datetime('now')";

// A remembered session valid for 30 days. ?1 id, ?2 user_id, ?3 token_hash.
inline constexpr std::string_view kInsertRememberedSession =
    "INSERT INTO sessions (id, user_id, token_hash, remember_me, expires_at)\n"
    "    VALUES (?1, ?2, ?3, 1, datetime('now', '+30 days'))";

// ?1 token_hash of a session that has not expired -> the account's id, login,
// display_name and the session's remember_me.
inline constexpr std::string_view kSelectLiveSessionAccount =
    "SELECT u.id, u.login, u.display_name, s.remember_me\n"
    "    FROM sessions s JOIN users u ON u.id = s.user_id\n"
    "    WHERE s.token_hash = ?1 AND s.expires_at > datetime('now')";

// ?1 token_hash.
inline constexpr std::string_view kDeleteSessionByTokenHash = "DELETE FROM sessions WHERE token_hash = ?1";

// ?1 user_id.
inline constexpr std::string_view kDeleteSessionsOfUser = "DELETE FROM sessions WHERE user_id = ?1";

}  // namespace kelno::auth_sql
