#pragma once
// The settings store: an account's record as one compact JSON
// text in the row "app" of the table app_settings in <profile>/data/secretary.db.
//
// Nothing is cached: every caller loads the current row. Every write of the
// program goes through one entry, rewrite_settings, which reads the current
// row, builds the new record and writes it while holding the account's write
// lock (in this process) and a BEGIN IMMEDIATE transaction (against other
// processes, e.g. the console companion). So a caller that changes one field
// through update_settings never loses a change another caller stored in the
// meantime. Callers must not write settings from inside their change
// function (nor load_settings, which writes the defaults of a new account);
// such a nested write fails instead of waiting for itself.
//
// The external server's API key is not stored in the database: the row
// always holds an empty "api_key", and the key lives in the protected file
// "external-api-key.dpapi" of the profile folder. Reading fills it back in,
// so the record keeps its shape for every caller and for the page.

#include <filesystem>
#include <functional>
#include <optional>

#include "foundation/result.hpp"
#include "foundation/sqlite.hpp"
#include "settings/record.hpp"

namespace kelno {
class AccountScope;
struct UserPaths;
}  // namespace kelno

namespace kelno::settings {

// Every function below works on the account of `scope` (its paths and its
// write lock) and refuses with "требуется вход в Kelno" once that account has
// signed out: a write that would land after the logout is dropped.

// Opens (creating the folder, the file and the table when missing) the
// account's settings database <profile>/data/secretary.db.
Result<sqlite::Db> open_settings_db(const AccountScope& scope);

// The row "app" as a record (not normalised), none when there is no row, or
// the reader's message with its position. The API key comes from the
// protected file unless the row still holds one of its own.
Result<std::optional<AppSettings>> read_settings_row(sqlite::Db& db, const UserPaths& paths);

// Writes the record as it is (no normalisation) into the row "app": the key
// into the protected file (removed when empty), the row with an empty key.
// Callers outside the store hold the account's lock through rewrite_settings.
Status write_settings_row(sqlite::Db& db, const UserPaths& paths, const AppSettings& s);

// Removes the row "app" and the stored API key (callers: remove_settings).
Status delete_settings_row(sqlite::Db& db, const UserPaths& paths);

// The account's record, normalised. An account without a row gets the
// defaults, written at once and handed back as they are.
Result<AppSettings> load_settings(AccountScope& scope);

// The single read-modify-write entry. `make` receives the current record
// (normalised; the defaults when there is no row; the reader's error when
// the row cannot be read) and returns the record to store, or an error that
// leaves everything unchanged. The result is normalised, written and
// returned. All of it runs under the account's write lock.
using SettingsRewrite = std::function<Result<AppSettings>(Result<AppSettings> current)>;
Result<AppSettings> rewrite_settings(AccountScope& scope, const SettingsRewrite& make);

// rewrite_settings for the common case: change some fields of the current
// record. An unreadable row fails with the reader's message.
//   update_settings(scope, [](AppSettings& s) { s.agent_mode = "plan"; return Status{}; });
using SettingsChange = std::function<Status(AppSettings&)>;
Result<AppSettings> update_settings(AccountScope& scope, const SettingsChange& change);

// Replaces the whole record (normalised) through rewrite_settings and returns
// what was written.
Result<AppSettings> store_settings(AccountScope& scope, AppSettings s);

// Writes the default record, not normalised, and returns it.
Result<AppSettings> reset_settings(AccountScope& scope);

// Removes the stored record (row and key) under the lock; the next load
// starts from the defaults again.
Status remove_settings(AccountScope& scope);

}  // namespace kelno::settings
