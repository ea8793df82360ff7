#pragma once
// SQLite databases opened inside an opened folder.
//
// SQLite opens a database by its name and resolves the links in that name
// itself, so a folder checked a moment before could be swapped for a link
// before SQLite gets to it. Here SQLite is handed the name through the
// opened folder (/proc/self/fd/<folder>/<name>) under a VFS that takes the
// name as it is: the folder cannot be redirected any more, SQLite's own
// open refuses a link in the last component (O_NOFOLLOW), and the journal,
// WAL and shared-memory companions land in that same folder. The folder's
// descriptor must stay open while the connection lives.
//
// The general wrapper (lib/sqlite.hpp) opens by path only, so this is a small
// connection of its own with what the migration needs: the handle for the
// online backup, scripts, and statements with text parameters.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

struct sqlite3;

namespace kelno::migration {

class PinnedDb {
public:
    // Opens `name` in the opened folder `folder`, read-only or read-write
    // (the file must exist), without a busy wait. `shown` is the path that
    // error texts name. The error is SQLite's message.
    static Result<PinnedDb> open(int folder, const std::string& name, const std::filesystem::path& shown,
                                 bool read_only);

    PinnedDb(PinnedDb&& other) noexcept;
    PinnedDb& operator=(PinnedDb&& other) noexcept;
    PinnedDb(const PinnedDb&) = delete;
    PinnedDb& operator=(const PinnedDb&) = delete;
    ~PinnedDb();

    sqlite3* handle() const { return db_; }
    std::string error_message() const;
    void set_busy_timeout(std::chrono::milliseconds timeout);

    // Runs a script; the first failure is the result.
    Status exec(std::string_view sql);

    // Runs one statement with `params` bound to ?1, ?2, ... as text and gives
    // its rows, every column read as text.
    Result<std::vector<std::vector<std::string>>> rows(std::string_view sql,
                                                       std::initializer_list<std::string_view> params = {});

private:
    explicit PinnedDb(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace kelno::migration
