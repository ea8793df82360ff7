/*
 * Opens SQLite databases by a /proc/self/fd path that names an already opened folder descriptor,
 * so SQLite reaches the file through that folder and not by resolving the folder's path again. A
 * VFS copied from SQLite's "unix" VFS replaces only full-path resolution, keeping absolute names
 * as given; open, delete and access forward to the base. It is registered once per process on
 * first use.
 */
#include "migration/pinned_db.hpp"

#include <sqlite3.h>

#include <cstring>

namespace kelno::migration {
namespace {

constexpr const char* kVfsName = "kelno-pinned";

sqlite3_vfs g_pinned;
// Set in register_vfs before the VFS is registered, so the callbacks only run once it is set.
sqlite3_vfs* g_base = nullptr;

// The name as given: resolving it would turn the descriptor path back into
// the folder's path text.
int pinned_full_pathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
    // Relative names are resolved by the base VFS as usual.
    if (name[0] != '/') return g_base->xFullPathname(g_base, name, out_size, out);
    std::size_t len = std::strlen(name);
    // The name must fit with its terminator: for out_size 10 a 9-character name fits and a
    // 10-character one fails.
    if (len + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, len + 1);
    return SQLITE_OK;
}

int pinned_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    return g_base->xOpen(g_base, name, file, flags, out_flags);
}

int pinned_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return g_base->xDelete(g_base, name, sync_dir);
}

int pinned_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return g_base->xAccess(g_base, name, flags, result);
}

int register_vfs() {
    // The static is initialised once, even with several threads; its result is kept, so a failed
    // registration fails every later open.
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
        // 0: not made the default, so other connections keep their own VFS.
        return sqlite3_vfs_register(&g_pinned, 0);
    }();
    return rc;
}

}  // namespace

Result<sqlite::Db> open_pinned_db(int folder, const std::string& name, const std::filesystem::path& shown,
                                  bool read_only) {
    if (int rc = register_vfs(); rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    // For descriptor 7 and name memory.db this is /proc/self/fd/7/memory.db, resolved by Linux
    // through the open folder.
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    // FULLMUTEX serialises use of the connection across threads.
    const int flags = SQLITE_OPEN_FULLMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    KELNO_ASSIGN_OR_RETURN(auto raw, sqlite::open_connection(path, flags, kVfsName, shown));
    return sqlite::Db::adopt(raw);
}

}  // namespace kelno::migration
