#include "settings/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "core/account_scope.hpp"
#include "core/session.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "foundation/unique_fd.hpp"
#include "platform/protected_file.hpp"
#include "settings/normalize.hpp"
#include "settings/settings_schema.hpp"

namespace kelno::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRowKey = "app";
constexpr std::string_view kPendingRowKey = "app.secrets";
constexpr std::string_view kFileSuffix = ".dpapi";
constexpr std::size_t kPendingTagSize = 16;
constexpr const char* kLoginRequired = "требуется вход в Kelno";
constexpr const char* kSettleFailed = "не удалось переместить защищённый файл настроек: ";

std::atomic<ScopedSaveSteps::Hook> g_save_steps{nullptr};

void step(std::string_view name) {
    if (auto hook = g_save_steps.load(std::memory_order_acquire)) hook(name);
}

// ---- the secrets -------------------------------------------------------------

// How each secret leaves the record for its protected file and comes back.
struct SecretSlot {
    std::string_view purpose;                // the protected use, and the lasting file "<purpose>.dpapi"
    std::string_view what;                   // for the log
    std::string (*take)(AppSettings&);       // takes the secret out of the record ("" when none)
    void (*put)(AppSettings&, std::string);  // puts it back
};

std::string take_api_key(AppSettings& s) { return std::exchange(s.external.api_key, {}); }
void put_api_key(AppSettings& s, std::string key) { s.external.api_key = std::move(key); }

std::string take_proxy_password(AppSettings& s) {
    SplitProxy split = split_proxy_password(s.network.proxy);
    s.network.proxy = std::move(split.url);
    return std::move(split.password);
}
void put_proxy_password(AppSettings& s, std::string password) {
    s.network.proxy = join_proxy_password(s.network.proxy, password);
}

constexpr std::array<SecretSlot, 2> kSecrets{{
    {"external-api-key", "ключ внешнего сервера", &take_api_key, &put_api_key},
    {"proxy-password", "пароль прокси", &take_proxy_password, &put_proxy_password},
}};

// Per secret, what a save left to put in place: the pending file's name, ""
// for a secret cleared; none for a secret the save did not change.
using PendingSecrets = std::array<std::optional<std::string>, kSecrets.size()>;

platform::ProtectedUse use_of(const SecretSlot& slot, const UserPaths& paths) {
    return {.purpose = slot.purpose, .account = paths.owner};
}

std::string lasting_name(const SecretSlot& slot) {
    return std::string(slot.purpose) + std::string(kFileSuffix);
}
fs::path lasting_file(const SecretSlot& slot, const UserPaths& paths) {
    return paths.profile_dir / lasting_name(slot);
}

// "<purpose>.<16 lower-case hex digits>.dpapi"
bool is_pending_name(const SecretSlot& slot, std::string_view name) {
    if (!name.starts_with(slot.purpose)) return false;
    name.remove_prefix(slot.purpose.size());
    if (!name.starts_with('.') || !name.ends_with(kFileSuffix)) return false;
    name.remove_prefix(1);
    name.remove_suffix(kFileSuffix.size());
    if (name.size() != kPendingTagSize) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string new_pending_name(const SecretSlot& slot) {
    return std::string(slot.purpose) + "." + random_token().substr(0, kPendingTagSize) +
           std::string(kFileSuffix);
}

bool any_pending(const PendingSecrets& pending) {
    for (const auto& p : pending) {
        if (p) return true;
    }
    return false;
}

std::string pending_text(const PendingSecrets& pending) {
    json::Writer w;
    w.begin_object();
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
        if (pending[i]) w.member(kSecrets[i].purpose, *pending[i]);
    }
    w.end_object();
    return w.take();
}

Result<PendingSecrets> parse_pending(std::string_view text) {
    constexpr const char* kBroken = "запись о незавершённом сохранении настроек повреждена";
    auto node = json::parse(text);
    if (!node || node->kind != json::Kind::Object) return fail(kBroken);
    PendingSecrets out;
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
        const json::Node* entry = node->find(kSecrets[i].purpose);
        if (entry == nullptr) continue;
        if (entry->kind != json::Kind::String) return fail(kBroken);
        if (!entry->str.empty() && !is_pending_name(kSecrets[i], entry->str)) return fail(kBroken);
        out[i] = entry->str;
    }
    return out;
}

Result<std::optional<std::string>> select_value(sqlite::Db& db, std::string_view key) {
    KELNO_ASSIGN_OR_RETURN(sqlite::Statement stmt, db.prepare(settings_sql::kSelectValue));
    KELNO_TRY(stmt.bind_text(1, key));
    KELNO_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
    if (!has_row) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
}

// What the row "app.secrets" says (none: no row); a damaged row says
// nothing (logged), so the lasting files count.
PendingSecrets pending_of(const std::optional<std::string>& text) {
    if (!text) return {};
    auto parsed = parse_pending(*text);
    if (!parsed) {
        log::warn(log::kLibTarget, "незавершённое сохранение настроек не читается",
                  {{"error", parsed.error()}});
        return {};
    }
    return std::move(*parsed);
}

// The secret of `slot` as `pending` (its entry in the committed row
// "app.secrets") says; none when nothing is stored.
Result<std::optional<std::string>> stored_secret(const SecretSlot& slot, const UserPaths& paths,
                                                 const std::optional<std::string>& pending) {
    const auto use = use_of(slot, paths);
    if (pending) {
        if (pending->empty()) return std::optional<std::string>();
        KELNO_ASSIGN_OR_RETURN(auto value, platform::read_protected_file(paths.profile_dir / *pending, use));
        if (value) return value;
        // Gone: already renamed, so the lasting file holds it.
    }
    return platform::read_protected_file(lasting_file(slot, paths), use);
}

// Puts in place what the committed row "app.secrets" names (step 4 of the
// scheme in store.hpp): each pending file renamed over its lasting file,
// each cleared secret's lasting file removed, the folder flushed, then the
// row deleted. Pending files left after that were written by saves that
// never committed, and are removed. Runs inside the caller's BEGIN
// IMMEDIATE transaction, which keeps every other writer out (their pending
// files are written only inside theirs), and the deletion of the row
// commits with it. Safe to repeat after a crash at any point.
Status settle_secrets(sqlite::Db& db, const UserPaths& paths) {
    KELNO_ASSIGN_OR_RETURN(const std::optional<std::string> text, select_value(db, kPendingRowKey));
    const PendingSecrets pending = pending_of(text);

    UniqueFd folder(::open(paths.profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT && !text) return {};  // nothing written yet
        return fail(with_os_error(kSettleFailed, errno));
    }
    bool changed = false;
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
        if (!pending[i]) continue;
        const std::string lasting = lasting_name(kSecrets[i]);
        // ENOENT: done by an earlier try.
        const int rc = pending[i]->empty()
                           ? ::unlinkat(folder.get(), lasting.c_str(), 0)
                           : ::renameat(folder.get(), pending[i]->c_str(), folder.get(), lasting.c_str());
        if (rc != 0 && errno != ENOENT) return fail(with_os_error(kSettleFailed, errno));
        changed = true;
        step("secret in place");
    }

    std::error_code ec;
    for (fs::directory_iterator it(paths.profile_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const SecretSlot& slot : kSecrets) {
            if (is_pending_name(slot, name) && ::unlinkat(folder.get(), name.c_str(), 0) == 0) changed = true;
        }
    }
    if (changed) {
        if (auto synced = sync_file(folder.get()); !synced)
            return fail(with_os_error(kSettleFailed, synced.error()));
    }
    if (text) KELNO_TRY(db.execute(settings_sql::kDeleteValue, kPendingRowKey));
    return {};
}

// ---- rows --------------------------------------------------------------------

struct StoredRecord {
    std::optional<AppSettings> record;  // secrets filled in
    bool secrets_in_row = false;        // the row itself holds a secret (written by an older build)
    bool unsettled = false;             // a committed save still has secrets to put in place
};

Result<StoredRecord> read_stored(sqlite::Db& db, const UserPaths& paths) {
    // One view of both rows and the files they name: no save commits while
    // the read transaction lasts.
    std::optional<sqlite::Transaction> tx;
    if (db.autocommit()) {
        KELNO_ASSIGN_OR_RETURN(auto begun, sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred));
        tx.emplace(std::move(begun));
    }
    KELNO_ASSIGN_OR_RETURN(const std::optional<std::string> text, select_value(db, kRowKey));
    if (!text) return StoredRecord{};
    KELNO_ASSIGN_OR_RETURN(AppSettings parsed, parse_settings(*text));
    KELNO_ASSIGN_OR_RETURN(const std::optional<std::string> pending_row, select_value(db, kPendingRowKey));
    const PendingSecrets pending = pending_of(pending_row);

    StoredRecord out{std::move(parsed), false, pending_row.has_value()};
    AppSettings& record = *out.record;
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
        const SecretSlot& slot = kSecrets[i];
        if (std::string own = slot.take(record); !own.empty()) {
            slot.put(record, std::move(own));
            out.secrets_in_row = true;
            continue;
        }
        auto stored = stored_secret(slot, paths, pending[i]);
        if (!stored) {
            // A secret that cannot be read counts as none; its file is left in place.
            log::warn(log::kLibTarget, std::string(slot.what) + " не читается", {{"error", stored.error()}});
        } else if (*stored) {
            slot.put(record, std::move(**stored));
        }
    }
    return out;
}

// Writes the record as it is (no normalisation): the row "app" without its
// secrets, and each changed secret through a pending file named in the row
// "app.secrets" (steps 1 and 2 of the scheme in store.hpp). Runs inside the
// write lock and its transaction; what it leaves pending is put in place
// after the commit (finish_secrets). On failure nothing of it is left in the
// database and its pending files are removed.
Status write_row(sqlite::Db& db, const UserPaths& paths, const AppSettings& s) {
    KELNO_TRY(settle_secrets(db, paths));

    AppSettings row = s;
    PendingSecrets pending;
    std::vector<fs::path> written;
    auto drop_written = [&] {
        for (const fs::path& file : written) (void)platform::delete_protected_file(file);
    };
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
        const SecretSlot& slot = kSecrets[i];
        const std::string next = slot.take(row);
        // A secret changes only when it differs. A stored one that cannot be
        // read is not replaced by "none": only by a new one.
        auto stored = platform::read_protected_file(lasting_file(slot, paths), use_of(slot, paths));
        if (!next.empty() && !(stored && *stored == next)) {
            std::string name = new_pending_name(slot);
            if (auto st = platform::write_protected_file(paths.profile_dir / name, next, use_of(slot, paths));
                !st) {
                drop_written();
                return st;
            }
            written.push_back(paths.profile_dir / name);
            pending[i] = std::move(name);
        } else if (next.empty() && stored && *stored) {
            pending[i] = "";
        }
    }
    if (!written.empty()) step("pending files written");

    const std::string text = serialize_settings(row);
    auto stored = any_pending(pending) ? db.execute(settings_sql::kUpsertTwoValues, kRowKey, text,
                                                    kPendingRowKey, pending_text(pending))
                                       : db.execute(settings_sql::kUpsertValue, kRowKey, text);
    if (!stored) {
        drop_written();
        return fail(std::move(stored.error()));
    }
    step("rows written");
    return {};
}

// Removes the row "app" and marks every secret cleared, so that the commit
// removes both at once.
Status delete_row(sqlite::Db& db, const UserPaths& paths) {
    KELNO_TRY(settle_secrets(db, paths));
    PendingSecrets cleared;
    for (auto& entry : cleared) entry = "";
    KELNO_TRY(db.execute(settings_sql::kDeleteValue, kRowKey));
    KELNO_TRY(db.execute(settings_sql::kUpsertValue, kPendingRowKey, pending_text(cleared)));
    step("rows written");
    return {};
}

// After a commit: puts in place what the save left pending, in a write
// transaction of its own. A failure is logged and changes nothing that
// counts: the save stands, and the next load or write finishes it.
void finish_secrets(sqlite::Db& db, const AccountScope& scope) {
    auto left = select_value(db, kPendingRowKey);
    if (left && !*left) return;
    Status st = [&]() -> Status {
        KELNO_TRY(left);
        if (!scope.still_current()) return fail(kLoginRequired);
        KELNO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate));
        KELNO_TRY(settle_secrets(db, scope.paths()));
        KELNO_TRY(tx.commit());
        step("settled");
        return {};
    }();
    if (!st) log::warn(log::kLibTarget, "сохранение настроек не завершено", {{"error", st.error()}});
}

// ---- the write lock --------------------------------------------------------------

thread_local bool t_writing = false;

// Runs `body` on the account's database inside the write lock and a
// BEGIN IMMEDIATE transaction, committed when the body succeeds and the
// account is still signed in (a write of a signed-out account is dropped).
// After the commit, still inside the lock, the secrets the body left
// pending are put in place.
template <class F>
auto locked_write(AccountScope& scope, F&& body) -> decltype(body(std::declval<sqlite::Db&>())) {
    if (t_writing) return fail("настройки уже сохраняются в этом потоке");
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_settings_db(scope));

    std::lock_guard lock(scope.settings_write_lock());
    t_writing = true;
    struct Reset {
        ~Reset() { t_writing = false; }
    } reset;

    KELNO_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate));
    auto out = body(db);
    KELNO_TRY(out);
    if (!scope.still_current()) return fail(kLoginRequired);
    KELNO_TRY(tx.commit());
    step("committed");
    finish_secrets(db, scope);
    return out;
}

}  // namespace

ScopedSaveSteps::ScopedSaveSteps(Hook hook) noexcept : previous_(g_save_steps.exchange(hook)) {}
ScopedSaveSteps::~ScopedSaveSteps() { g_save_steps.store(previous_); }

std::vector<fs::path> secret_files(const UserPaths& paths) {
    std::vector<fs::path> out;
    for (const SecretSlot& slot : kSecrets) out.push_back(lasting_file(slot, paths));
    return out;
}

Result<sqlite::Db> open_settings_db(const AccountScope& scope) {
    if (!scope.still_current()) return fail(kLoginRequired);
    const fs::path& path = scope.paths().settings_db;
    const fs::path dir = path.parent_path();
    if (dir.empty()) return fail("не удалось определить папку настроек");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));

    sqlite::OpenOptions options;
    options.foreign_keys = false;  // the settings database has no references
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::Db::open(path, options));
    // Some SQLite builds have it on already; others do not.
    KELNO_TRY(db.exec(settings_sql::kSecureDelete));
    KELNO_TRY(db.exec(settings_sql::kCreateAppSettings));
    return db;
}

Result<std::optional<AppSettings>> read_settings_row(sqlite::Db& db, const UserPaths& paths) {
    KELNO_ASSIGN_OR_RETURN(StoredRecord stored, read_stored(db, paths));
    return std::move(stored.record);
}

Result<AppSettings> load_settings(AccountScope& scope) {
    const UserPaths& paths = scope.paths();
    {
        KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_settings_db(scope));
        KELNO_ASSIGN_OR_RETURN(StoredRecord stored, read_stored(db, paths));
        // Inside a write of this thread an unfinished save is left to that
        // write (which finishes it first); the lock could not be had anyway.
        if (stored.record && !stored.secrets_in_row && (!stored.unsettled || t_writing)) {
            return normalize_settings(std::move(*stored.record));
        }
    }
    // No row yet (the defaults are written), a secret still in the row (it
    // moves to its protected file), or a save to finish: all write, so under
    // the lock, and the row is read again there since another writer may
    // have come first.
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        KELNO_ASSIGN_OR_RETURN(StoredRecord stored, read_stored(db, paths));
        if (!stored.record) {
            AppSettings defaults;
            KELNO_TRY(write_row(db, paths, defaults));
            return defaults;
        }
        // A failure leaves the database as it was (see write_row and
        // settle_secrets), so the read record is still handed out.
        Status st = stored.secrets_in_row ? write_row(db, paths, *stored.record) : settle_secrets(db, paths);
        if (!st) {
            log::warn(log::kLibTarget,
                      stored.secrets_in_row ? "ключ или пароль остался в базе настроек"
                                            : "сохранение настроек не завершено",
                      {{"error", st.error()}});
        }
        return normalize_settings(std::move(*stored.record));
    });
}

void SettingsReadCache::forget() {
    owner_.reset();
    db_.reset();
    record_.reset();
}

Result<AppSettings> load_settings(AccountScope& scope, SettingsReadCache& cache) {
    const UserPaths& paths = scope.paths();
    std::unique_lock lock(cache.mu_);
    if (!scope.still_current()) {
        cache.forget();
        return fail(kLoginRequired);
    }
    if (cache.owner_.lock().get() != &scope) {
        cache.forget();
        cache.owner_ = scope.weak_from_this();
    }
    // Whatever the kept connection cannot answer, the plain load does (with
    // its own errors), and the next read opens the database afresh.
    auto uncached = [&] {
        cache.db_.reset();
        cache.record_.reset();
        lock.unlock();
        return load_settings(scope);
    };
    // The connection keeps its file open, so a file put in its place never
    // has the same device and inode.
    struct stat st {};
    const bool same_file = ::stat(paths.settings_db.c_str(), &st) == 0 && st.st_dev == cache.device_ &&
                           st.st_ino == cache.inode_;
    if (cache.db_ && !same_file) {
        cache.db_.reset();
        cache.record_.reset();
    }
    if (!cache.db_) {
        KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_settings_db(scope));
        if (::stat(paths.settings_db.c_str(), &st) != 0) return uncached();
        cache.db_.emplace(std::move(db));
        cache.device_ = st.st_dev;
        cache.inode_ = st.st_ino;
    }

    // Read before the row: a commit in between changes it, so the record
    // is at worst read again next time.
    auto version = cache.db_->query_row<std::int64_t>(settings_sql::kDataVersion);
    if (!version || !*version) return uncached();
    const std::int64_t now = std::get<0>(**version);
    if (cache.record_ && cache.version_ == now) return *cache.record_;

    cache.record_.reset();
    KELNO_ASSIGN_OR_RETURN(StoredRecord stored, read_stored(*cache.db_, paths));
    if (stored.record && !stored.secrets_in_row && !stored.unsettled) {
        cache.record_ = normalize_settings(std::move(*stored.record));
        cache.version_ = now;
        return *cache.record_;
    }
    // Something to write first (the defaults of a new account, a secret to
    // move out of the row, a save to finish): the plain load does it under
    // the write lock, and the next read keeps what it wrote.
    lock.unlock();
    return load_settings(scope);
}

Result<AppSettings> rewrite_settings(AccountScope& scope, const SettingsRewrite& make) {
    const UserPaths& paths = scope.paths();
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        Result<AppSettings> current = AppSettings{};
        if (auto stored = read_stored(db, paths); !stored) {
            current = fail(std::move(stored.error()));
        } else if (stored->record) {
            current = normalize_settings(std::move(*stored->record));
        }
        KELNO_ASSIGN_OR_RETURN(AppSettings next, make(std::move(current)));
        AppSettings out = normalize_settings(std::move(next));
        KELNO_TRY(write_row(db, paths, out));
        return out;
    });
}

Result<AppSettings> update_settings(AccountScope& scope, const SettingsChange& change) {
    return rewrite_settings(scope, [&](Result<AppSettings> current) -> Result<AppSettings> {
        KELNO_TRY(current);
        KELNO_TRY(change(*current));
        return current;
    });
}

Result<AppSettings> store_settings(AccountScope& scope, AppSettings s) {
    return rewrite_settings(scope, [&](Result<AppSettings>) -> Result<AppSettings> { return std::move(s); });
}

Status remove_settings(AccountScope& scope) {
    return locked_write(scope, [&](sqlite::Db& db) { return delete_row(db, scope.paths()); });
}

Result<AppSettings> reset_settings(AccountScope& scope) {
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        AppSettings defaults;
        KELNO_TRY(write_row(db, scope.paths(), defaults));
        return defaults;
    });
}

}  // namespace kelno::settings
