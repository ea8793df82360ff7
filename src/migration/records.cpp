/*
 * Keeps an account's final decision about the older single-user data. It reads and writes a JSON
 * receipt in the profile folder, and creates or removes a claim marker in the data root. A
 * mutex-backed lock keeps two decisions from running at once. skip_legacy_migration shows the
 * required order: take the lock, confirm a permanent account, check that there is no claim marker
 * and no receipt, then write the receipt. stop_legacy_migration sets a shared stop flag and then
 * blocks on the same mutex, so it returns only after the current holder lets go.
 */
#include "migration/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "migration/folders.hpp"

namespace kelno::migration {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerName = "legacy-migration-claimed";
constexpr std::string_view kMarkerContent = "Kelno legacy data claimed\n";

// The function-local static is built once, on first use, and every read_receipt call reuses it.
const auto& receipt_fields() {
    static const auto fields = json::record<Receipt>(
        "LegacyMigrationReceipt", {
                                      json::field("skipped", &Receipt::skipped, json::required()),
                                      json::field("imported", &Receipt::imported, json::required()),
                                      json::field("decidedAt", &Receipt::decided_at, json::required()),
                                  });
    return fields;
}

}  // namespace

// The answer form differs from the file form: "imported" comes before "skipped", and "decidedAt"
// is left out. For example: {"imported":["a"],"skipped":false}.
std::string receipt_json(const Receipt& receipt) {
    json::Writer w;
    w.begin_object().key("imported").begin_array();
    for (const auto& id : receipt.imported) w.value(id);
    w.end_array().member("skipped", receipt.skipped).end_object();
    return w.take();
}

Result<std::optional<Receipt>> read_receipt(const fs::path& path) {
    constexpr std::string_view kUnreadable = "не удалось прочитать состояние миграции: ";
    // The profile folder is reached from the data root without following a
    // link, so a receipt elsewhere is never taken for this account's.
    auto folder = open_folder_beneath(app_data_root(), path.parent_path());
    if (!folder) {
        // A missing profile folder, or a missing folder on the way to it, means no decision yet,
        // the same as a missing file. Any other error fails.
        if (folder.error() == ENOENT) return std::optional<Receipt>();
        return fail(with_os_error(kUnreadable, folder.error()));
    }
    UniqueFd fd(
        ::openat(folder->get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // errno is read straight after openat, before any other call can change it.
        if (errno == ENOENT) return std::optional<Receipt>();
        return fail(with_os_error(kUnreadable, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(with_os_error(kUnreadable, errno));
    // A directory is reported as EISDIR. Any other non-regular type, such as a FIFO, device or
    // socket, is reported as EINVAL.
    if (S_ISDIR(st.st_mode)) return fail(with_os_error(kUnreadable, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(with_os_error(kUnreadable, EINVAL));
    auto text = read_all(fd.get());
    if (!text) return fail(with_os_error(kUnreadable, text.error()));
    auto receipt = json::read_text(*text, receipt_fields());
    // A parse failure gets its own message, so it can be told apart from a failure to read.
    if (!receipt) return fail("файл состояния миграции повреждён: " + receipt.error());
    return std::optional<Receipt>(std::move(*receipt));
}

Status write_receipt(const UserPaths& paths, const Receipt& receipt) {
    constexpr std::string_view kWriteFailed = "не удалось записать решение миграции: ";
    json::Writer w(json::Writer::Style::Pretty);
    // The file form starts with "skipped" and ends with "decidedAt", and is pretty-printed, unlike
    // receipt_json.
    w.begin_object().member("skipped", receipt.skipped).key("imported").begin_array();
    for (const auto& id : receipt.imported) w.value(id);
    w.end_array().member("decidedAt", receipt.decided_at).end_object();

    auto opened = open_folder_beneath(app_data_root(), paths.profile_dir);
    if (!opened) return fail(with_os_error(kWriteFailed, opened.error()));
    // Only the file name of migration_receipt is used. The file lands in the opened profile_dir,
    // and the receipt path's own parent is not consulted.
    const std::string target = paths.migration_receipt.filename().string();
    auto written = atomic_write_file(opened->get(), target, w.str(), {.mode = 0644});
    if (!written) {
        const WriteFailure& failure = written.error();
        switch (failure.step) {
            case WriteStep::open_folder:
            case WriteStep::create: return fail(with_os_error(kWriteFailed, failure.error));
            case WriteStep::rename:
                return fail(with_os_error("не удалось сохранить решение миграции: ", failure.error));
            // break falls through to return {}, so a failed folder flush still reports success.
            case WriteStep::sync_folder: break;  // the rename itself; best effort
            default:
                // Failures past the creation carry the system's text alone.
                return fail(os_error_text(failure.error));
        }
    }
    return {};
}

bool legacy_claimed() {
    struct stat st {};
    return ::stat((app_data_root() / kMarkerName).c_str(), &st) == 0;
}

Status claim_legacy_data() {
    const fs::path root = app_data_root();
    // An empty data root fails before any folder is created.
    if (root.empty()) return fail("не удалось определить каталог legacy-данных");
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // The marker is created and, on failure, unlinked through this descriptor, so both steps act
    // on the same folder even if the root path changes between them.
    auto folder = open_folder(root);
    if (!folder) return fail(os_error_text(folder.error()));

    const std::string name(kMarkerName);
    auto file = create_file_at(folder->get(), name);
    if (!file) {
        // EEXIST from the create is what reports an earlier claim: of two concurrent claimers,
        // only one create succeeds.
        if (file.error() == EEXIST) return fail("legacy-данные уже назначены другому аккаунту");
        return fail(with_os_error("не удалось закрепить legacy-данные за аккаунтом: ", file.error()));
    }
    auto written = write_all(file->get(), kMarkerContent);
    // The flush runs only after a successful write, and written keeps whichever error came first.
    if (written) written = sync_file(file->get());
    if (!written) {
        // The descriptor is closed, then the half-made marker is removed in the same opened
        // folder. A failed unlink is ignored, and the write or flush error is what gets returned.
        file->reset();
        (void)::unlinkat(folder->get(), name.c_str(), 0);
        return fail(os_error_text(written.error()));
    }
    return {};
}

void release_legacy_claim() { (void)::unlink((app_data_root() / kMarkerName).c_str()); }

Result<PermanentAccount> require_permanent_account(const AppContext& app) {
    KELNO_ASSIGN_OR_RETURN(auto scope, account_of(app));
    if (scope->session().guest) return fail("legacy-данные можно переносить только в постоянный аккаунт");
    // The paths are copied while the scope is held.
    UserPaths paths = scope->paths();
    return PermanentAccount{scope->start_task(), std::move(paths)};
}

Result<MigrationLock> MigrationLock::acquire(MigrationState& state) {
    // This waits for the current holder. broken is checked only after the mutex is held, so a lock
    // broken by an earlier holder is refused even though that holder's mutex has been released. On
    // that failure the unique_lock unlocks as it goes out of scope.
    std::unique_lock lock(state.lock);
    if (state.broken.load()) return fail("миграция занята");
    // The count of exceptions in flight is recorded at acquisition. If acquire runs during
    // unwinding with a count of 1, the destructor breaks the lock only when the count is above 1
    // at release.
    return MigrationLock(state, std::move(lock), std::uncaught_exceptions());
}

MigrationLock::~MigrationLock() {
    // A moved-from lock does not own the mutex, so only the final owner can mark the state broken.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->broken.store(true);
}

bool migration_stop_requested(const MigrationState& state) { return state.stop.load(); }

void stop_legacy_migration(MigrationState& state) {
    state.stop.store(true);
    // stop is raised before waiting so the holder can see it and give up. Once the mutex is
    // gained, no import or skip is running, and clearing the flag keeps the next import from
    // starting already stopped.
    std::lock_guard wait(state.lock);  // the running import has ended
    state.stop.store(false);
}

Result<Receipt> skip_legacy_migration(AppContext& app) {
    // The lock is taken before every check, so two skips cannot both find no receipt and both
    // write one.
    KELNO_ASSIGN_OR_RETURN(auto lock, MigrationLock::acquire(app.state<migration::MigrationState>()));
    KELNO_ASSIGN_OR_RETURN(auto account, require_permanent_account(app));
    // Once any account has claimed the data, skipping is refused as well.
    if (legacy_claimed()) return fail("legacy-данные уже назначены другому аккаунту");
    KELNO_ASSIGN_OR_RETURN(const auto existing, read_receipt(account.paths.migration_receipt));
    if (existing) return fail("решение о переносе уже сохранено");

    // decided_at is the current Unix time in whole seconds, written in decimal.
    Receipt receipt{.skipped = true, .imported = {}, .decided_at = std::to_string(unix_now_secs())};
    KELNO_TRY(write_receipt(account.paths, receipt));
    return receipt;
}

}  // namespace kelno::migration
