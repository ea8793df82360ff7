#pragma once
// The records that make an account's decision on the older single-user
// data final: the receipt in the account's profile folder, the claim marker
// in the data root, and the lock that keeps two decisions from interleaving.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account_scope.hpp"
#include "core/paths.hpp"
#include "foundation/result.hpp"
#include "migration/state.hpp"

namespace kelno {
class AppContext;
}

namespace kelno::migration {

// An account's decision, kept as "legacy-migration.json" in its profile.
struct Receipt {
    bool skipped = false;
    std::vector<std::string> imported;  // category ids, catalogue order, then "browser-preferences"
    std::string decided_at;             // whole seconds since 1970, decimal
};

// The answer of an import or a skip: {"imported": [...], "skipped": bool}.
std::string receipt_json(const Receipt& receipt);

// None when the file does not exist. Errors: "не удалось прочитать состояние
// миграции: {}" (the system's text) and "файл состояния миграции повреждён: {}"
// (the reader's text; all three keys are required, others are ignored).
Result<std::optional<Receipt>> read_receipt(const std::filesystem::path& path);

// Writes the receipt (pretty JSON, two spaces, no final line break) through
// the atomic writer into the profile folder. Errors: "не удалось записать
// решение миграции: {}" when the folder or the temporary file cannot be
// opened, the system's text alone when writing, flushing or closing fails,
// and "не удалось сохранить решение миграции: {}" when the rename fails; the
// temporary file is removed after each.
Status write_receipt(const UserPaths& paths, const Receipt& receipt);

// The claim marker "legacy-migration-claimed" in the data root exists
// (links followed; any failure to look counts as absent).
bool legacy_claimed();

// Creates the claim marker as a new file holding "Kelno legacy data claimed\n"
// and flushes it. An existing one: "legacy-данные уже назначены другому
// аккаунту"; another failure to create it: "не удалось закрепить legacy-данные
// за аккаунтом: {}"; a failed write or flush removes it again and gives the
// system's text alone.
Status claim_legacy_data();

// Removes the claim marker; failures are ignored.
void release_legacy_claim();

// The signed-in session when it is a permanent account, with its paths.
// Nobody signed in: the login error; a guest: "legacy-данные можно переносить
// только в постоянный аккаунт".
// The work holds a task of the account's scope: it stops with the account.
struct PermanentAccount {
    AccountTask task;
    UserPaths paths;
};
Result<PermanentAccount> require_permanent_account(const AppContext& app);

// The application's migration lock. An import or a skip holds it from its
// first step to its answer. A holder that leaves by an exception breaks it
// for the rest of the process; taking a broken lock fails with "миграция
// занята".
class MigrationLock {
public:
    static Result<MigrationLock> acquire(MigrationState& state);
    MigrationLock(MigrationLock&&) noexcept = default;
    MigrationLock& operator=(MigrationLock&&) noexcept = default;
    ~MigrationLock();

private:
    MigrationLock(MigrationState& state, std::unique_lock<std::mutex> lock, int exceptions)
        : state_(&state), lock_(std::move(lock)), exceptions_(exceptions) {}
    MigrationState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = 0;
};

// True once stop_legacy_migration has asked the running import to give up.
bool migration_stop_requested(const MigrationState& state);

// Asks a running import to stop (it removes what it created and puts the
// account's settings back) and waits until no import or skip holds the lock.
// Sign-out calls it before the session ends, so an import never outlives
// the account it writes into.
void stop_legacy_migration(MigrationState& state);

// Skips the migration for the signed-in permanent account: the checks of the
// import, then a receipt with "skipped" true. The claim marker is not
// written, so another account may still import.
Result<Receipt> skip_legacy_migration(AppContext& app);

}  // namespace kelno::migration
