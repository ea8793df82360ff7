/*
 * Provides whole writes, atomic replacement of one file in a folder, whole reads of small or text
 * files, and the removal of temporaries left by interrupted writes. Every system call of the write
 * path goes through one process-wide table pointer, which ScopedFileSystemCalls swaps and
 * restores. The public write functions read that pointer once through calls() and pass the table
 * down, so a single write never mixes two tables. write_in runs the steps in order (exclusive
 * create, write, fsync, close, place, folder fsync), and a failure before placing unlinks the
 * temporary. sweep_stale_temporaries parses those temporary names back to find each writer's pid.
 */
#include "foundation/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"

namespace kelno {
namespace {

// ---- the system's calls ----------------------------------------------------

int system_openat(int dir, const char* name, int flags, mode_t mode) {
    // Each wrapper passes its arguments straight through; they give the table plain functions with
    // exactly the signatures FileSystemCalls names.
    return ::openat(dir, name, flags, mode);
}
ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }
int system_close(int fd) { return ::close(fd); }
int system_renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
    return ::renameat2(old_dir, old_name, new_dir, new_name, flags);
}
int system_linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
    return ::linkat(old_dir, old_name, new_dir, new_name, flags);
}
int system_unlinkat(int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); }

constexpr FileSystemCalls kSystemCalls{
    .openat = system_openat,
    .write = system_write,
    .fsync = system_fsync,
    .close = system_close,
    .renameat2 = system_renameat2,
    .linkat = system_linkat,
    .unlinkat = system_unlinkat,
};

// The acquire load in calls() pairs with the exchange and the release store of
// ScopedFileSystemCalls, so a thread that sees a new pointer also sees the table copied behind it.
std::atomic<const FileSystemCalls*> g_calls{&kSystemCalls};

const FileSystemCalls& calls() noexcept { return *g_calls.load(std::memory_order_acquire); }

// ---- the steps -------------------------------------------------------------

// Names longer than this are cut in a temporary name: the fixed parts take at
// most 7 + 1 + 10 + 1 + 20 + 4 = 43 bytes, and a name at most 255.
constexpr std::size_t kTempNamePart = 200;
// Leftovers of an earlier process with the same pid may hold the next names.
constexpr int kCreateAttempts = 16;

// Relaxed ordering is enough: only uniqueness within the process matters, and the pid in the name
// separates processes.
std::atomic<std::uint64_t> g_temp_counter{0};

// Example: target "settings.json" in process 4242 with counter 7 gives
// ".kelno-settings.json-4242-7.tmp"; the cut counts bytes, not characters.
std::string temp_name(std::string_view target) {
    std::string name = ".kelno-";
    name += target.substr(0, kTempNamePart);
    name += '-';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    name += ".tmp";
    return name;
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Example: writing 10 bytes where the first call takes 3 retries with the remaining 7. A call that
// returns 0 would otherwise loop forever, so it ends as EIO.
OsStatus write_with(const FileSystemCalls& sys, int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = sys.write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

OsStatus sync_with(const FileSystemCalls& sys, int fd) {
    // Only EINTR is retried; any other fsync error is returned at once.
    while (sys.fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return {};
}

// Step 4: the temporary file takes the target's name.
OsStatus place(const FileSystemCalls& sys, int folder, const std::string& tmp, const std::string& name,
               bool no_replace) {
    if (!no_replace) {
        // A plain rename replaces an existing target in one step.
        if (sys.renameat2(folder, tmp.c_str(), folder, name.c_str(), 0) != 0) return std::unexpected(errno);
        return {};
    }
    if (sys.renameat2(folder, tmp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // EEXIST from the exclusive rename (the target exists) goes straight back. Only EINVAL or
    // ENOSYS, meaning the flag is unsupported, lead to the link fallback.
    if (err != EINVAL && err != ENOSYS) return std::unexpected(err);
    // A file system without the exclusive rename: a new link never replaces
    // an existing name either.
    if (sys.linkat(folder, tmp.c_str(), folder, name.c_str(), 0) != 0) return std::unexpected(errno);
    (void)sys.unlinkat(folder, tmp.c_str(), 0);
    // The unlink result is ignored because the target already holds the new content; a temporary
    // left here has a name the sweep recognises.
    return {};
}

WriteResult failed(WriteStep step, int err) { return std::unexpected(WriteFailure{step, err}); }

WriteResult write_in(const FileSystemCalls& sys, int folder, std::string_view target,
                     std::string_view content, const AtomicWrite& how) {
    // Rejected before any file is created, so a bad name never leaves anything on disk.
    if (!plain_name(target)) return failed(WriteStep::create, EINVAL);
    const std::string name(target);

    std::string tmp;
    UniqueFd file;
    int err = 0;
    // A name that already exists is retried with the next counter value, up to 16 times; any other
    // error stops at once. errno is saved right after openat, before later calls can overwrite it.
    for (int attempt = 0; attempt < kCreateAttempts && !file; ++attempt) {
        tmp = temp_name(name);
        file.reset(
            sys.openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
        err = errno;
        if (!file && err != EEXIST) break;
    }
    if (!file) return failed(WriteStep::create, err);

    // From here a failure removes the temporary file; the target is untouched.
    auto drop = [&](WriteStep step, int cause) {
        // Closes only while the descriptor is still held. The close step releases it first, so
        // UniqueFd never closes it twice and a rename failure only unlinks.
        if (file) (void)sys.close(file.release());
        (void)sys.unlinkat(folder, tmp.c_str(), 0);
        return failed(step, cause);
    };
    if (auto written = write_with(sys, file.get(), content); !written) {
        return drop(WriteStep::write, written.error());
    }
    if (auto synced = sync_with(sys, file.get()); !synced) return drop(WriteStep::sync, synced.error());
    // EINTR from close still closes on Linux, and the content is flushed already.
    if (sys.close(file.release()) != 0 && errno != EINTR) return drop(WriteStep::close, errno);
    if (auto placed = place(sys, folder, tmp, name, how.no_replace); !placed) {
        return drop(WriteStep::rename, placed.error());
    }
    // No unlink here: the temporary already carries the target's name, and this step is the one
    // WriteFailure::replaced() reports.
    if (auto synced = sync_with(sys, folder); !synced) return failed(WriteStep::sync_folder, synced.error());
    return {};
}

}  // namespace

// Each public entry reads the table once and passes it down.
OsStatus write_all(int fd, std::string_view data) { return write_with(calls(), fd, data); }

OsStatus sync_file(int fd) { return sync_with(calls(), fd); }

WriteResult atomic_write_file(int folder, std::string_view name, std::string_view content,
                              const AtomicWrite& how) {
    return write_in(calls(), folder, name, content, how);
}

WriteResult atomic_write_file(const std::filesystem::path& path, std::string_view content,
                              const AtomicWrite& how) {
    // Example: "notes.txt" opens "." as the folder. "a/b/" has an empty file name and fails the
    // plain-name check with EINVAL before anything is opened.
    const std::string name = path.filename().string();
    if (!plain_name(name)) return failed(WriteStep::create, EINVAL);
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const FileSystemCalls& sys = calls();
    UniqueFd folder(sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!folder) return failed(WriteStep::open_folder, errno);
    return write_in(sys, folder.get(), name, content, how);
}

const FileSystemCalls& system_file_calls() noexcept { return kSystemCalls; }

// The caller's table is copied into calls_ before the exchange publishes its address, so the copy
// is complete before another thread can load it.
ScopedFileSystemCalls::ScopedFileSystemCalls(const FileSystemCalls& calls) noexcept
    : calls_(calls), previous_(g_calls.exchange(&calls_, std::memory_order_acq_rel)) {}

// Restores whatever was current before, which is what lets overrides nest when ended in reverse
// order.
ScopedFileSystemCalls::~ScopedFileSystemCalls() { g_calls.store(previous_, std::memory_order_release); }

namespace {

// Only decimal digits, or those plus lower-case a to f; an empty part never qualifies.
bool all_of_class(std::string_view s, bool hex) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
    });
}

// The writing process of a temporary file the program names, or none for
// any other name.
std::optional<pid_t> temporary_writer(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    const auto last = name.rfind('-');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::string_view counter = name.substr(last + 1);
    const std::string_view rest = name.substr(0, last);
    const auto before = rest.rfind('-');
    if (before == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = rest.substr(before + 1);
    const std::string_view prefix = rest.substr(0, before);

    bool ours = false;
    // A prefix of "." alone is not enough; the dot must be followed by a name.
    if (prefix.size() > 1 && prefix.front() == '.') {
        ours = all_of_class(counter, false);  // .kelno-<name>-… and the older .<name>-…
    } else if (prefix == "kelno-protected" || prefix == "kelno-key") {
        // These two older forms require a counter of exactly 8 lower-case hex digits.
        ours = counter.size() == 8 && all_of_class(counter, true);
    } else if (prefix == "legacy-migration") {
        ours = all_of_class(counter, false);
    }
    if (!ours || !all_of_class(pid_text, false)) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // from_chars reports a pid too large for pid_t as an error. Zero is refused because kill with
    // pid 0 addresses the caller's process group, not one process.
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Signal 0 only checks for the process. EPERM means it exists but belongs to someone else, so it
// still counts as running.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t sweep_stale_temporaries(const std::filesystem::path& dir, std::filesystem::file_time_type started,
                                    int max_depth) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    // Permission-denied folders are skipped; any other iteration error ends the loop with what was
    // removed so far.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        // symlink_status keeps links from being followed, so a link is neither entered as a folder
        // nor matched as a regular file.
        const fs::file_status status = entry.symlink_status(entry_ec);
        if (entry_ec) continue;
        if (status.type() == fs::file_type::directory) {
            // Entries directly in `dir` have depth 0. With max_depth 1, the files of dir/a are
            // visited but dir/a/b is not entered.
            if (it.depth() >= max_depth) it.disable_recursion_pending();
            continue;
        }
        if (status.type() != fs::file_type::regular) continue;
        const auto writer = temporary_writer(entry.path().filename().native());
        if (!writer) continue;
        const auto changed = entry.last_write_time(entry_ec);
        // A file changed at or after `started` may belong to a write of this run, so it stays.
        if (entry_ec || changed >= started) continue;
        // A file with this process's own pid that predates `started` is removed without the
        // liveness check, which would always report this process as running.
        if (*writer != ::getpid() && process_runs(*writer)) continue;
        // Only files actually removed are counted; a failed remove is skipped silently.
        if (fs::remove(entry.path(), entry_ec)) ++removed;
    }
    return removed;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // The check follows each append, so a file of exactly `limit` bytes is returned while one
        // byte more gives none. An empty file gives an empty string, not none.
        if (out.size() > limit) return std::nullopt;
    }
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The UTF-8 check runs only after the whole file is read; there is no size limit here.
    if (!utf8::valid_utf8(out)) return fail("содержимое не в кодировке UTF-8");
    return out;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// An empty list gives an empty string; no separator comes before the first path or after the last.
std::string joined_paths(const std::vector<std::filesystem::path>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += ", ";
        out += p.string();
    }
    return out;
}

}  // namespace kelno
