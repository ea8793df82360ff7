#pragma once
// File system steps of the legacy migration, done relative to opened folders.
//
// Every path beneath the data root is reached one component at a time with
// openat(..., O_NOFOLLOW): a symbolic link anywhere on the way is refused
// rather than followed, and a folder that was checked stays the folder that
// is used, even when a link is swapped in behind it. Only the data root
// itself is opened by its path.
//
// Failures are errno values; the callers put their own sentence in front.
// Whole writes, flushes and the atomic replacement of a file inside an opened
// folder are foundation/file_io.hpp's (write_all, sync_file,
// atomic_write_file), with the same errno values.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file_io.hpp"
#include "foundation/unique_fd.hpp"

namespace kelno::migration {

using platform::UniqueFd;

template <class T>
using FsResult = OsResult<T>;  // errno on failure

// What a file is, as far as telling it apart from a swapped-in one goes.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// True for the errors of a no-follow open that met a link or a non-folder.
inline bool is_link_or_not_folder(int err) { return err == ELOOP || err == ENOTDIR; }

// A plain name: not empty, not "." or "..", no separator.
bool plain_name(const std::string& name);
bool all_plain(const std::vector<std::string>& names);

// The components of a relative path when each is a plain name; none
// otherwise (a root, ".", ".."). An empty path has no components.
std::optional<std::vector<std::string>> plain_components(const std::filesystem::path& rel);

// The components of `path` after `base`, as written, when `path` starts with
// `base` component by component (nothing resolved); none otherwise.
std::optional<std::vector<std::string>> components_after(const std::filesystem::path& base,
                                                         const std::filesystem::path& path);

// components_after, made only of plain names.
std::optional<std::vector<std::string>> components_beneath(const std::filesystem::path& base,
                                                           const std::filesystem::path& path);

// Opens a folder by its path (links on the way followed): the data root.
FsResult<UniqueFd> open_folder(const std::filesystem::path& path);

// Opens the folder reached from `base` through `names`, following no link.
// No names: a new descriptor of `base` itself.
FsResult<UniqueFd> open_folder_at(int base, const std::vector<std::string>& names);

// Opens `folder` beneath the data root `root`: the root by its path, then
// each component after it without following links. A folder that does not
// lie beneath the root: EINVAL.
FsResult<UniqueFd> open_folder_beneath(const std::filesystem::path& root,
                                       const std::filesystem::path& folder);

// The metadata of `name` in `dir`, the link itself when it is one.
FsResult<struct stat> stat_at(int dir, const std::string& name);

// Opens the regular file `name` in `dir` for reading, refusing a link (ELOOP)
// and anything that is not a regular file (EISDIR for a folder, EINVAL for
// others) without blocking on it.
FsResult<UniqueFd> open_regular_file_at(int dir, const std::string& name);

// Creates `name` in `dir` as a new file for writing (O_EXCL: an existing
// entry, a link included, fails with EEXIST).
FsResult<UniqueFd> create_file_at(int dir, const std::string& name);

// Reads the whole file.
FsResult<std::string> read_all(int fd);

}  // namespace kelno::migration
