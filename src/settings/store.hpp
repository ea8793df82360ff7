#pragma once
// The settings store: an account's record as one compact JSON
// text in the row "app" of the table app_settings in <profile>/data/secretary.db.
//
// The store itself caches nothing: load_settings reads the current row. A
// signed-in session's frequent reads (the settings page, the model
// defaults) go through a SettingsReadCache instead, which keeps one read
// connection and the record it last read (see below). Every write of the
// program goes through one entry, rewrite_settings, which reads the current
// row, builds the new record and writes it while holding the account's write
// lock (in this process) and a BEGIN IMMEDIATE transaction (against other
// processes, e.g. the console companion). So a caller that changes one field
// through update_settings never loses a change another caller stored in the
// meantime. Callers must not write settings from inside their change
// function (nor load_settings, which writes the defaults of a new account);
// such a nested write fails instead of waiting for itself.
//
// Secrets are not stored in the database: the row never holds the external
// server's API key ("api_key" is empty) nor the password in the proxy URL
// (network.proxy is kept without it). Each lives in a protected file of the
// profile folder under a lasting name:
//
//   external-api-key.dpapi   purpose "external-api-key"
//   proxy-password.dpapi     purpose "proxy-password"
//
// Reading fills them back in, so the record keeps its shape for every caller
// and for the page.
//
// A save that changes a secret is one atomic change of row and secret:
//
//   1. the new secret is written to a pending protected file
//      "<purpose>.<16 hex digits>.dpapi" (same purpose and account);
//   2. in the write transaction, next to the row "app", the row
//      "app.secrets" names the pending file of each changed secret, or ""
//      for a secret cleared: {"external-api-key":"external-api-key.<hex>.dpapi",
//      "proxy-password":""};
//   3. the transaction commits: from here on the save counts;
//   4. in a new write transaction each pending file is renamed over its
//      lasting file (a cleared secret's lasting file is removed), the folder
//      flushed, and the row "app.secrets" deleted.
//
// A reader resolves a secret as the committed "app.secrets" says: a named
// pending file that exists holds it; a named file that is gone was renamed
// already, so the lasting file holds it; "" means none; without an entry
// the lasting file holds it. So a crash at any step leaves row and secrets
// of the same save. Every write first finishes (step 4) what an earlier
// save left, and removes pending files no committed row names (a save that
// died before its commit); a load that finds "app.secrets" does the same.
// A reader holds one read transaction over both rows and the files they name.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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
// the reader's message with its position. The secrets come from their
// protected files unless the row still holds them (written by an older
// build). A secret whose file cannot be read counts as none (logged).
Result<std::optional<AppSettings>> read_settings_row(sqlite::Db& db, const UserPaths& paths);

// The protected files of the settings' secrets under their lasting names;
// a settings write may create them.
std::vector<std::filesystem::path> secret_files(const UserPaths& paths);

// The account's record, normalised. An account without a row gets the
// defaults, written at once and handed back as they are.
Result<AppSettings> load_settings(AccountScope& scope);

// The last record read for the signed-in account, with the connection it
// was read through, kept by the application between commands so that a read
// neither opens the database nor reads the protected files again. The
// record is handed out only while that connection reports no commit by any
// other connection since the read (PRAGMA data_version): every settings
// write opens a connection of its own, in this process or another, so every
// write invalidates it. The path must still name the file the connection has
// open (a database removed or replaced is opened afresh), and the scope must
// be the one the record was read for and still signed in. The connection
// only ever reads; writes keep their lock and transaction as above.
class SettingsReadCache {
public:
    SettingsReadCache() = default;
    SettingsReadCache(const SettingsReadCache&) = delete;
    SettingsReadCache& operator=(const SettingsReadCache&) = delete;

private:
    friend Result<AppSettings> load_settings(AccountScope& scope, SettingsReadCache& cache);
    void forget();  // with mu_ held

    std::mutex mu_;  // guards the members below
    std::weak_ptr<const AccountScope> owner_;
    std::optional<sqlite::Db> db_;
    dev_t device_ = 0;  // the file db_ has open
    ino_t inode_ = 0;
    std::optional<AppSettings> record_;  // normalised, secrets filled in
    std::int64_t version_ = 0;           // db_'s data_version when record_ was read
};

// load_settings through `cache`: the same record and errors, without opening
// the database while nothing has been written since the last read.
Result<AppSettings> load_settings(AccountScope& scope, SettingsReadCache& cache);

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

// Removes the stored record (row and secrets) under the lock; the next load
// starts from the defaults again.
Status remove_settings(AccountScope& scope);

// FOR TESTS ONLY: for the life of the object, `hook` receives the name of
// each step a settings write passes ("pending files written", "rows
// written", "committed", "secret in place", "settled"), so a test can end
// the process there, as a crash would, and look at what is left. The hook
// is process-wide rather than per thread, like ScopedFileSystemCalls
// (foundation/file_io.hpp) and for the same reason: the writes under test run
// on threads the test does not own. Must not begin or end while a write runs.
class ScopedSaveSteps {
public:
    using Hook = void (*)(std::string_view step);
    explicit ScopedSaveSteps(Hook hook) noexcept;
    ~ScopedSaveSteps();
    ScopedSaveSteps(const ScopedSaveSteps&) = delete;
    ScopedSaveSteps& operator=(const ScopedSaveSteps&) = delete;

private:
    Hook previous_;
};

}  // namespace kelno::settings
