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
// The connection is the general wrapper's (lib/sqlite.hpp), opened here.

#include <filesystem>
#include <string>

#include "foundation/result.hpp"
#include "foundation/sqlite.hpp"

namespace kelno::migration {

// Opens `name` in the opened folder `folder`, read-only or read-write (the
// file must exist), without a busy wait. `shown` is the path that error
// texts name. The error is SQLite's message.
Result<sqlite::Db> open_pinned_db(int folder, const std::string& name, const std::filesystem::path& shown,
                                  bool read_only);

}  // namespace kelno::migration
