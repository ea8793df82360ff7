#include "migration/pinned_db.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <utility>

#include "lib/sqlite.hpp"

namespace kelno::migration {
namespace {

constexpr const char* kVfsName = "kelno-pinned";

sqlite3_vfs g_pinned;
sqlite3_vfs* g_base = nullptr;

// The name as given: resolving it would turn the descriptor path back into
// the folder's path text.
int pinned_full_pathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
    if (name[0] != '/') return g_base->xFullPathname(g_base, name, out_size, out);
    std::size_t len = std::strlen(name);
    if (len + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, len + 1);
    return SQLITE_OK;
}

int pinned_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    return g_base->xOpen(g_base, name, file, flags, out_flags);
}

int pinned_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }

int pinned_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return g_base->xAccess(g_base, name, flags, result);
}

int register_vfs() {
    static const int rc = [] {
        g_base = sqlite3_vfs_find("unix");
        if (g_base == nullptr) return SQLITE_ERROR;
        g_pinned = *g_base;
        g_pinned.pNext = nullptr;
        g_pinned.zName = kVfsName;
        g_pinned.xFullPathname = pinned_full_pathname;
        g_pinned.xOpen = pinned_open;
        g_pinned.xDelete = pinned_delete;
        g_pinned.xAccess = pinned_access;
        return sqlite3_vfs_register(&g_pinned, 0);
    }();
    return rc;
}

using sqlite::message_of;

}  // namespace

Result<PinnedDb> PinnedDb::open(int folder, const std::string& name, const std::filesystem::path& shown,
                                bool read_only) {
    if (int rc = register_vfs(); rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    const int flags = SQLITE_OPEN_FULLMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    auto raw = sqlite::open_connection(path, flags, kVfsName, shown);
    if (!raw) return fail(std::move(raw.error()));
    return PinnedDb(*raw);
}

PinnedDb::PinnedDb(PinnedDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

PinnedDb& PinnedDb::operator=(PinnedDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

PinnedDb::~PinnedDb() { sqlite3_close_v2(db_); }

std::string PinnedDb::error_message() const { return message_of(db_); }

void PinnedDb::set_busy_timeout(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(db_, static_cast<int>(std::min<long long>(timeout.count(), INT_MAX)));
}

Status PinnedDb::exec(std::string_view sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    std::string msg = err ? err : message_of(db_);
    sqlite3_free(err);
    return fail(std::move(msg));
}

Result<std::vector<std::vector<std::string>>> PinnedDb::rows(std::string_view sql,
                                                             std::initializer_list<std::string_view> params) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(message_of(db_));
    }
    struct Finalizer {
        sqlite3_stmt* s;
        ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{stmt};

    int index = 0;
    for (std::string_view p : params) {
        if (sqlite3_bind_text64(stmt, ++index, p.data() ? p.data() : "", p.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
            SQLITE_OK) {
            return fail(message_of(db_));
        }
    }
    std::vector<std::vector<std::string>> out;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return fail(message_of(db_));
        std::vector<std::string> row;
        for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
                                  : std::string());
        }
        out.push_back(std::move(row));
    }
}

}  // namespace kelno::migration
