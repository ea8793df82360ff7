#pragma once
// Whole writes and the atomic replacement of files.
//
// atomic_write_file replaces a file so that a reader, and the disk after a
// crash or a power cut, finds either the complete old content or the
// complete new content, never a mix:
//
//   1. the folder is held as an opened descriptor and every step below works
//      relative to it, so a folder renamed or swapped for a link meanwhile
//      does not change where the file lands;
//   2. the content goes to a fresh temporary file in that folder, made with
//      openat(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC) and the
//      caller's mode (less the umask, as with open);
//   3. the temporary file is flushed (fsync) and closed, and the close is
//      checked (it may report a delayed write error);
//   4. renameat puts it in place of the target in one step: an existing
//      target (a link included: the link itself, never what it points to)
//      is replaced, or, with no_replace, never is;
//   5. the folder is flushed, so that the rename itself survives a power cut.
//
// A failure in steps 2 to 4 removes the temporary file and leaves the target
// as it was. A failure of step 5 comes after the new content is in place: it
// is reported (WriteFailure::replaced()) and the caller decides whether it
// matters.
//
// Temporary names. A process that dies between steps 2 and 4 leaves its
// temporary file behind. Such a file is always named
//
//     .kelno-<name>-<pid>-<n>.tmp
//
//   <name>  the target's file name, cut to its first 200 bytes (so that the
//           whole stays within the 255-byte limit of a name)
//   <pid>   the id of the writing process, in decimal
//   <n>     a counter of that process, in decimal, from 0
//
// that is, byte-wise, ^\.kelno-.+-[0-9]+-[0-9]+\.tmp$ . <name> may itself
// hold '-' and digits: split from the right. A leftover whose <pid> no
// longer runs this program is garbage; one whose <pid> is alive may be a
// write in progress. Nothing else of the program uses this pattern.
//
// All functions keep no state of their own (the temporary-name counter
// aside) and may run on any thread. None is async-signal-safe: the crash
// handler keeps its own write loop.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace kelno {

// The errno of a failed system call, as a value; callers put their own
// sentence in front (with_os_error).
template <class T = void>
using OsResult = std::expected<T, int>;
using OsStatus = OsResult<void>;

// Writes all of `data` to `fd`, retrying short writes and EINTR. A failed
// write answers its errno (EPIPE for a reader that is gone, ENOSPC for a full
// disk); what was written before it stays written. A write that makes no
// progress at all answers EIO.
OsStatus write_all(int fd, std::string_view data);

// fsync, retried when interrupted.
OsStatus sync_file(int fd);

// The step of atomic_write_file that failed (numbers as in the list above).
enum class WriteStep : unsigned char {
    open_folder,  // 1: the path overload could not open the folder
    create,       // 2: the temporary file could not be made; EINVAL when the
                  //    target's name is not a plain name
    write,        // 2: writing the content
    sync,         // 3: flushing the temporary file
    close,        // 3: closing it
    rename,       // 4: putting it in place; EEXIST under no_replace when the
                  //    target exists
    sync_folder,  // 5: flushing the folder; the new content IS in place
};

struct WriteFailure {
    WriteStep step = WriteStep::create;
    int error = 0;  // errno of the failed call

    // Whether the new content is in place (only its durability is in doubt).
    bool replaced() const noexcept { return step == WriteStep::sync_folder; }
};

using WriteResult = std::expected<void, WriteFailure>;

struct AtomicWrite {
    mode_t mode = 0644;       // of the new file: 0600 for secrets
    bool no_replace = false;  // an existing target wins: EEXIST at the rename
                              // step (for a file that two processes may race
                              // to create, the loser reads the winner's)
};

// Replaces the file `path`. The folder is opened by its path: links on the
// way to it are followed, a link as its last component is not (ELOOP or
// ENOTDIR at the open_folder step). The folder must exist. A path without a
// plain file name (empty, ".", "..", ending in a separator): EINVAL at the
// create step.
WriteResult atomic_write_file(const std::filesystem::path& path, std::string_view content,
                              const AtomicWrite& how = {});

// Replaces the file `name` (a plain name: no separator, not "." or "..") in
// the opened folder `folder`, for callers that reach their folders through
// descriptors without following links. `folder` stays the caller's.
WriteResult atomic_write_file(int folder, std::string_view name, std::string_view content,
                              const AtomicWrite& how = {});

// The whole content of a small file (a kernel file under /proc or /sys, a
// cache of the system's), or none when it cannot be opened or read or holds
// more than `limit` bytes. Opened without blocking, so a FIFO in its place
// cannot hang the caller.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 16u << 20);

// Whether anything is at `path`, links followed; a path that cannot be
// examined counts as missing.
bool path_exists(const std::filesystem::path& path);

// The paths as one text, "a, b, c" (for messages that list where a file was
// looked for).
std::string joined_paths(const std::vector<std::filesystem::path>& paths);

// The whole content of a file that must be UTF-8 text (a data or settings
// file). Errors: the system's message (os_error_text) of the failed open or
// read; "содержимое не в кодировке UTF-8". Opened without blocking, like
// read_small_file.
Result<std::string> read_text_file(const std::filesystem::path& path);

// ---- leftovers of interrupted writes ----------------------------------------

// Removes the temporary files that writes cut short by a crash left in `dir`
// and the folders below it, at most `max_depth` levels down (0: `dir` only).
// Only the program's own temporary names are touched: the one above, and
// those of earlier builds (.<name>-<pid>-<n>.tmp, kelno-protected-<pid>-<hex>.tmp,
// kelno-key-<pid>-<hex>.tmp, legacy-migration-<pid>-<n>.tmp); only regular
// files (a link is neither followed nor removed) last changed before
// `started`, whose writing process no longer runs (a live one may still be
// writing). Folders that cannot be read are skipped. Returns the number of
// files removed.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir, std::filesystem::file_time_type started,
                                    int max_depth);

// ---- the system calls, replaceable by tests --------------------------------

// Every system call made by the functions above goes through this table.
// The signatures are those of the system calls (renameat2 with flags 0 is a
// plain renameat; open is openat with AT_FDCWD).
struct FileSystemCalls {
    int (*openat)(int dir, const char* name, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*renameat2)(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags);
    int (*linkat)(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags);
    int (*unlinkat)(int dir, const char* name, int flags);
};

// The system's own calls: what is used unless a test says otherwise, and
// what a test's replacement hands the calls it lets through to.
const FileSystemCalls& system_file_calls() noexcept;

// FOR TESTS ONLY: makes the functions above use `calls` (copied) for the life
// of the object, then puts back the table that was in use before, so a test
// can make a step fail (a full disk, a failing flush) or stop midway (a
// crash) and look at what is left on disk. The table is process-wide, not per
// thread, because the writes under test run on whatever thread their store
// runs on (a pool or command thread the test does not own), which a
// thread-local table would miss. Overrides nest; they must end in reverse
// order, and not while a write is running.
class ScopedFileSystemCalls {
public:
    explicit ScopedFileSystemCalls(const FileSystemCalls& calls) noexcept;
    ~ScopedFileSystemCalls();
    ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
    ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;

private:
    FileSystemCalls calls_;
    const FileSystemCalls* previous_;
};

}  // namespace kelno
