#pragma once
// The account's settings database: its schema and every statement the
// settings area runs on it, in one place. One table of keyed text values:
// the row "app" holds the settings record as JSON; the row "app.secrets",
// present only while a save is being finished, names the protected files
// that save wrote (settings/store.cpp).

#include <string_view>

namespace kelno::settings::settings_sql {

// Safe to run on every open.
inline constexpr std::string_view kCreateAppSettings =
    "CREATE TABLE IF NOT EXISTS app_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n";

// ?1 key -> value.
inline constexpr std::string_view kSelectValue = "SELECT value FROM app_settings WHERE key = ?1";

// Inserts or replaces the value of a key and stamps the time. ?1 key, ?2 value.
inline constexpr std::string_view kUpsertValue =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))\n"
    "    ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";

// Two keys at once, in one statement (so both are written or neither).
// ?1 key, ?2 value, ?3 key, ?4 value.
inline constexpr std::string_view kUpsertTwoValues =
    "INSERT INTO app_settings (key, value, updated_at)\n"
    "    VALUES (?1, ?2, datetime('now')), (?3, ?4, datetime('now'))\n"
    "    ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";

// ?1 key.
inline constexpr std::string_view kDeleteValue = "DELETE FROM app_settings WHERE key = ?1";

// Deleted and replaced values are overwritten in the file, so a secret an
// older build kept in a row does not linger in free space once moved out.
inline constexpr std::string_view kSecureDelete = "PRAGMA secure_delete = ON";

// A number that changes whenever another connection commits to the
// database; the read cache compares it to tell whether its record is current.
inline constexpr std::string_view kDataVersion = "PRAGMA data_version";

}  // namespace kelno::settings::settings_sql
