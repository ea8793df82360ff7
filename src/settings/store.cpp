#include "settings/store.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "foundation/logging.hpp"
#include "core/account_scope.hpp"
#include "platform/protected_file.hpp"
#include "settings/normalize.hpp"

namespace kelno {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS app_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n";

constexpr std::string_view kUpsert =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')";

constexpr std::string_view kRowKey = "app";
constexpr std::string_view kKeyFileName = "external-api-key.dpapi";
constexpr const char* kLoginRequired = "требуется вход в Kelno";

// ---- the external server's key ------------------------------------------------

fs::path key_file(const UserPaths& paths) { return paths.profile_dir / kKeyFileName; }

// Puts the stored key (as it was before a failed write) back; best effort.
void restore_key(const fs::path& file, const std::optional<std::string>& previous) {
    Status st = previous ? platform::write_protected_file(file, *previous) : platform::delete_protected_file(file);
    if (!st) log::warn(log::kLibTarget, "не удалось вернуть ключ внешнего сервера", {{"error", st.error()}});
}

// ---- rows --------------------------------------------------------------------

struct RowRead {
    std::optional<AppSettings> record;
    bool clear_key = false;  // the row itself holds a key (written before keys left the database)
};

Result<RowRead> read_row(sqlite::Db& db, const UserPaths& paths) {
    auto stmt = db.prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_text(1, kRowKey); !b) return fail(std::move(b.error()));
    auto has_row = stmt->step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) return RowRead{};
    auto parsed = parse_settings(stmt->column_text(0));
    if (!parsed) return fail(std::move(parsed.error()));

    RowRead out{std::move(*parsed), false};
    auto& key = out.record->external.api_key;
    if (!key.empty()) {
        out.clear_key = true;
        return out;
    }
    auto stored = platform::read_protected_file(key_file(paths));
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
    auto db = open_settings_db(scope);
    if (!db) return fail(std::move(db.error()));

    std::lock_guard lock(scope.settings_write_lock());
    t_writing = true;
    struct Reset {
        ~Reset() { t_writing = false; }
    } reset;

    auto tx = sqlite::Transaction::begin(*db, sqlite::TransactionKind::Immediate);
    if (!tx) return fail(std::move(tx.error()));
    auto out = body(*db);
    if (!out) return out;
    if (!scope.still_current()) return fail(kLoginRequired);
    if (auto c = tx->commit(); !c) return fail(std::move(c.error()));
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
    auto db = sqlite::Db::open(path, options);
    if (!db) return fail(std::move(db.error()));
    if (auto st = db->exec(kCreateTable); !st) return fail(std::move(st.error()));
    return db;
}

Result<std::optional<AppSettings>> read_settings_row(sqlite::Db& db, const UserPaths& paths) {
    auto row = read_row(db, paths);
    if (!row) return fail(std::move(row.error()));
    return std::move(row->record);
}

Status write_settings_row(sqlite::Db& db, const UserPaths& paths, const AppSettings& s) {
    const fs::path file = key_file(paths);

    // The key file changes only when the key does. A stored key that cannot
    // be read is not replaced by "no key": it is overwritten only by a new one.
    auto stored = platform::read_protected_file(file);
    const std::string& key = s.external.api_key;
    bool key_changed = false;
    if (!key.empty() && !(stored && *stored == key)) {
        if (auto st = platform::write_protected_file(file, key); !st) return st;
        key_changed = true;
    } else if (key.empty() && stored && *stored) {
        if (auto st = platform::delete_protected_file(file); !st) return st;
        key_changed = true;
    }

    AppSettings row = s;
    row.external.api_key.clear();
    auto written = db.execute(kUpsert, kRowKey, serialize_settings(row));
    if (!written) {
        if (key_changed && stored) restore_key(file, *stored);
        return fail(std::move(written.error()));
    }
    return {};
}

Status delete_settings_row(sqlite::Db& db, const UserPaths& paths) {
    if (auto r = db.execute("DELETE FROM app_settings WHERE key = ?1", kRowKey); !r) {
        return fail(std::move(r.error()));
    }
    return platform::delete_protected_file(key_file(paths));
}

Result<AppSettings> load_settings(AccountScope& scope) {
    const UserPaths& paths = scope.paths();
    {
        auto db = open_settings_db(scope);
        if (!db) return fail(std::move(db.error()));
        auto row = read_row(*db, paths);
        if (!row) return fail(std::move(row.error()));
        if (row->record && !row->clear_key) return normalize_settings(std::move(*row->record));
    }
    // No row yet (the defaults are written), or a key still in the row (it
    // moves to its protected file): both write, so under the lock, and the
    // row is read again there since another writer may have come first.
    return locked_write(scope, [&](sqlite::Db& db) -> Result<AppSettings> {
        auto row = read_row(db, paths);
        if (!row) return fail(std::move(row.error()));
        if (!row->record) {
            AppSettings defaults;
            if (auto st = write_settings_row(db, paths, defaults); !st) return fail(std::move(st.error()));
            return defaults;
        }
        if (row->clear_key) {
            if (auto st = write_settings_row(db, paths, *row->record); !st) {
                log::warn(log::kLibTarget, "ключ внешнего сервера остался в базе настроек",
                          {{"error", st.error()}});
            }
        }
        return normalize_settings(std::move(*row->record));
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
        auto next = make(std::move(current));
        if (!next) return next;
        AppSettings out = normalize_settings(std::move(*next));
        if (auto st = write_settings_row(db, paths, out); !st) return fail(std::move(st.error()));
        return out;
    });
}

Result<AppSettings> update_settings(AccountScope& scope, const SettingsChange& change) {
    return rewrite_settings(scope, [&](Result<AppSettings> current) -> Result<AppSettings> {
        if (!current) return current;
        if (auto st = change(*current); !st) return fail(std::move(st.error()));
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
        if (auto st = write_settings_row(db, scope.paths(), defaults); !st) return fail(std::move(st.error()));
        return defaults;
    });
}

}  // namespace kelno
