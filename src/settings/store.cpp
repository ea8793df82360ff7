#include "settings/store.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "core/account_scope.hpp"
#include "foundation/logging.hpp"
#include "platform/protected_file.hpp"
#include "settings/normalize.hpp"
#include "settings/settings_schema.hpp"

namespace kelno::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRowKey = "app";
constexpr std::string_view kKeyFileName = "external-api-key.dpapi";
constexpr const char* kLoginRequired = "требуется вход в Kelno";

// ---- the external server's key ------------------------------------------------

fs::path key_file(const UserPaths& paths) { return paths.profile_dir / kKeyFileName; }
platform::ProtectedUse key_use(const UserPaths& paths) {
    return {.purpose = "external-api-key", .account = paths.owner};
}

// Puts the stored key (as it was before a failed write) back; best effort.
void restore_key(const UserPaths& paths, const std::optional<std::string>& previous) {
    const fs::path file = key_file(paths);
    Status st = previous ? platform::write_protected_file(file, *previous, key_use(paths))
                         : platform::delete_protected_file(file);
    if (!st) log::warn(log::kLibTarget, "не удалось вернуть ключ внешнего сервера", {{"error", st.error()}});
}

// ---- rows --------------------------------------------------------------------

struct RowRead {
    std::optional<AppSettings> record;
    bool clear_key = false;  // the row itself holds a key (written before keys left the database)
};

Result<RowRead> read_row(sqlite::Db& db, const UserPaths& paths) {
    KELNO_ASSIGN_OR_RETURN(sqlite::Statement stmt, db.prepare(settings_sql::kSelectValue));
    KELNO_TRY(stmt.bind_text(1, kRowKey));
    KELNO_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
    if (!has_row) return RowRead{};
    KELNO_ASSIGN_OR_RETURN(AppSettings parsed, parse_settings(stmt.column_text(0)));

    RowRead out{std::move(parsed), false};
    auto& key = out.record->external.api_key;
    if (!key.empty()) {
        out.clear_key = true;
        return out;
    }
    auto stored = platform::read_protected_file(key_file(paths), key_use(paths));
    if (!stored) {
        // A key that cannot be read counts as none; it is left in place.
        log::warn(log::kLibTarget, "ключ внешнего сервера не читается", {{"error", stored.error()}});
    } else if (*stored) {
        key = std::move(**stored);
    }
    return out;
}

// ---- the write lock --------------------------------------------------------------

thread_local bool t_writing = false;

// Runs `body` on the account's database inside the write lock and a
// BEGIN IMMEDIATE transaction, committed when the body succeeds and the
// account is still signed in (a write of a signed-out account is dropped).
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
    return out;
}

}  // namespace

Result<sqlite::Db> open_settings_db(const AccountScope& scope) {
    if (!scope.still_current()) return fail(kLoginRequired);
    const fs::path& path = scope.paths().settings_db;
    const fs::path dir = path.parent_path();
    if (dir.empty()) return fail("не удалось определить папку настроек");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));

    sqlite::OpenOptions options;
    options.foreign_keys = false;  // the settings database needs no PRAGMA
    KELNO_ASSIGN_OR_RETURN(sqlite::Db db, sqlite::Db::open(path, options));
    KELNO_TRY(db.exec(settings_sql::kCreateAppSettings));
    return db;
}

Result<std::optional<AppSettings>> read_settings_row(sqlite::Db& db, const UserPaths& paths) {
    KELNO_ASSIGN_OR_RETURN(RowRead row, read_row(db, paths));
    return std::move(row.record);
}

Status write_settings_row(sqlite::Db& db, const UserPaths& paths, const AppSettings& s) {
    const fs::path file = key_file(paths);

    // The key file changes only when the key does. A stored key that cannot
    // be read is not replaced by "no key": it is overwritten only by a new one.
    auto stored = platform::read_protected_file(file, key_use(paths));
    const std::string& key = s.external.api_key;
    bool key_changed = false;
    if (!key.empty() && !(stored && *stored == key)) {
        KELNO_TRY(platform::write_protected_file(file, key, key_use(paths)));
        key_changed = true;
    } else if (key.empty() && stored && *stored) {
        KELNO_TRY(platform::delete_protected_file(file));
        key_changed = true;
    }

    AppSettings row = s;
    row.external.api_key.clear();
    auto written = db.execute(settings_sql::kUpsertValue, kRowKey, serialize_settings(row));
    if (!written) {
        if (key_changed && stored) restore_key(paths, *stored);
        return fail(std::move(written.error()));
    }
    return {};
}

Status delete_settings_row(sqlite::Db& db, const UserPaths& paths) {
    KELNO_TRY(db.execute(settings_sql::kDeleteValue, kRowKey));
    return platform::delete_protected_file(key_file(paths));
}

Result<AppSettings> load_settings(AccountScope& scope) {
    const UserPaths& paths = scope.paths();
    {
        KELNO_ASSIGN_OR_RETURN(sqlite::Db db, open_settings_db(scope));
        KELNO_ASSIGN_OR_RETURN(RowRead row, read_row(db, paths));
        if (row.record && !row.clear_key) return normalize_settings(std::move(*row.record));
    }
    // No row yet (the defaults are written), or a key still in the row (it
    // moves to its protected file): both write, so under the lock, and the
    // row is read again there since another writer may have come first.
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        KELNO_ASSIGN_OR_RETURN(RowRead row, read_row(db, paths));
        if (!row.record) {
            AppSettings defaults;
            KELNO_TRY(write_settings_row(db, paths, defaults));
            return defaults;
        }
        if (row.clear_key) {
            if (auto st = write_settings_row(db, paths, *row.record); !st) {
                log::warn(log::kLibTarget, "ключ внешнего сервера остался в базе настроек",
                          {{"error", st.error()}});
            }
        }
        return normalize_settings(std::move(*row.record));
    });
}

Result<AppSettings> rewrite_settings(AccountScope& scope, const SettingsRewrite& make) {
    const UserPaths& paths = scope.paths();
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        Result<AppSettings> current = AppSettings{};
        if (auto row = read_settings_row(db, paths); !row) {
            current = fail(std::move(row.error()));
        } else if (*row) {
            current = normalize_settings(std::move(**row));
        }
        KELNO_ASSIGN_OR_RETURN(AppSettings next, make(std::move(current)));
        AppSettings out = normalize_settings(std::move(next));
        KELNO_TRY(write_settings_row(db, paths, out));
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
    return locked_write(scope, [&](sqlite::Db& db) { return delete_settings_row(db, scope.paths()); });
}

Result<AppSettings> reset_settings(AccountScope& scope) {
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        AppSettings defaults;
        KELNO_TRY(write_settings_row(db, scope.paths(), defaults));
        return defaults;
    });
}

}  // namespace kelno::settings
