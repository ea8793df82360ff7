/*
 * Finds this user's leftover WebKit helper processes by reading /proc directly, and kills them.
 * process_snapshot walks /proc once and reads stat and the executable link of every process, but
 * reads the uid and environment only of helpers and their parents. orphaned_webviews then judges
 * that snapshot on its own, matching each helper's mark against the pid and start time of the
 * process it names. sweep_orphan_webviews kills each orphan through a pidfd. Helpers started
 * before mark_webview_helpers carry no mark and are never touched, and the mutex-guarded flag in
 * start_orphan_sweeper keeps a second call from starting another thread.
 */
#include "platform/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "foundation/logging.hpp"
#include "foundation/panic.hpp"
#include "foundation/thread.hpp"
#include "foundation/unique_fd.hpp"
#include "platform/pidfd.hpp"

namespace kelno {
namespace {

// Compared with the executable's file name exactly and with case, so a renamed or wrapped binary
// is not matched.
constexpr std::string_view kHelperNames[] = {"WebKitWebProcess", "WebKitNetworkProcess"};
constexpr std::chrono::seconds kSweepInterval{30};

bool is_helper_name(std::string_view name) {
    for (std::string_view helper : kHelperNames) {
        if (name == helper) return true;
    }
    return false;
}

// For example, pid 42 and "stat" give "/proc/42/stat".
std::string proc_path(pid_t pid, std::string_view file) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// A whole /proc file, read directly: the process may end while it is read.
std::optional<std::string> read_proc_file(const std::string& path) {
    // The length is not known beforehand, so the loop reads 4096-byte pieces until read returns 0;
    // any error other than EINTR gives none.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::UniqueFd guard(fd);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    // The whole text must be the number: "12a" fails because end stops at 'a', "" fails, and a
    // value outside T fails with result_out_of_range; a leading '-' is accepted for signed T, so
    // callers reject pid <= 0 themselves.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Parent id and start time from /proc/<pid>/stat. The command name (field 2)
// may hold blanks and parentheses, so fields are counted after its last ')'.
bool read_stat(pid_t pid, pid_t& ppid, std::uint64_t& start_time) {
    auto stat = read_proc_file(proc_path(pid, "stat"));
    if (!stat) return false;
    // For "7 (a) b) S 1 …" the last ')' ends the name, so "S" is read as field 3 and "1" as field
    // 4.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Fields from 3 (state) on; ppid is field 4, starttime field 22.
    int field = 3;
    bool have_ppid = false;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (field == 4) have_ppid = parse_number(value, ppid);
        // The ppid must also have parsed; a stat with fewer than 22 fields falls out of the loop
        // as false.
        if (field == 22) return have_ppid && parse_number(value, start_time);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
        ++field;
    }
    return false;
}

std::optional<uid_t> read_real_uid(pid_t pid) {
    auto status = read_proc_file(proc_path(pid, "status"));
    if (!status) return std::nullopt;
    // The leading newline makes the match start a line; the offset 5 skips "\nUid:", and the first
    // number after it is the real uid.
    const std::size_t at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view line = std::string_view(*status).substr(at + 5);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    uid_t uid = 0;
    if (!parse_number(line.substr(0, line.find_first_of(" \t\n")), uid)) return std::nullopt;
    return uid;
}

// File name of the process's executable; empty when it cannot be read (a
// process of another user, a kernel thread).
std::string executable_name(pid_t pid) {
    char buf[4096];
    const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf, sizeof buf);
    // readlink does not terminate the text and cuts it silently, so a result that fills the buffer
    // may be cut and is treated as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    std::string_view target(buf, static_cast<std::size_t>(n));
    // The file was replaced (a package upgrade) while the process runs.
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    const std::size_t slash = target.rfind('/');
    // "/usr/lib/x/WebKitWebProcess (deleted)" gives "WebKitWebProcess".
    return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

std::optional<std::string> read_owner(pid_t pid) {
    // Entries are NUL-separated "NAME=value"; the first entry with the exact prefix wins, and a
    // missing variable gives none.
    auto environ = read_proc_file(proc_path(pid, "environ"));
    if (!environ) return std::nullopt;
    const std::string prefix = std::string(kWebviewOwnerVariable) + "=";
    std::string_view rest(*environ);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

struct Mark {
    pid_t pid;
    std::uint64_t start_time;
};

// "1234:5678" gives pid 1234 and start time 5678; a missing colon, a pid <= 0 or any extra
// character gives none.
std::optional<Mark> parse_mark(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Mark mark{};
    if (!parse_number(text.substr(0, colon), mark.pid) || mark.pid <= 0) return std::nullopt;
    if (!parse_number(text.substr(colon + 1), mark.start_time)) return std::nullopt;
    return mark;
}

void kill_orphan(const ProcessEntry& orphan) {
    // The pidfd is opened before the start time is checked: from then on it refers to one fixed
    // process, so a match proves that the signalled process is the snapshot's, with no gap in
    // which the id could be reused.
    const int fd = platform::sys_pidfd_open(orphan.pid);
    if (fd < 0) return;
    platform::UniqueFd pidfd(fd);
    // The pidfd holds on to one process; make sure it is still the one the
    // snapshot saw, not a newcomer that took over its id.
    pid_t ppid = 0;
    std::uint64_t start_time = 0;
    if (!read_stat(orphan.pid, ppid, start_time) || start_time != orphan.start_time) return;
    (void)platform::sys_pidfd_send_signal(fd, SIGKILL);
}

[[noreturn]] void orphan_sweeper_loop() {
    for (;;) {
        // The wait comes before the sweep, so this loop's first sweep runs one interval after the
        // thread starts.
        std::this_thread::sleep_for(kSweepInterval);
        sweep_orphan_webviews();
    }
}

}  // namespace

std::optional<std::string> webview_owner_mark(pid_t pid) {
    pid_t ppid = 0;
    std::uint64_t start_time = 0;
    if (!read_stat(pid, ppid, start_time)) return std::nullopt;
    return std::to_string(pid) + ":" + std::to_string(start_time);
}

void mark_webview_helpers() {
    // The pid plus start time stays unique where a pid alone does not, because a process that
    // later takes the same id has a different start time.
    auto mark = webview_owner_mark(::getpid());
    if (!mark) panic("не удалось прочитать сведения о собственном процессе");
    // The overwrite flag 1 replaces a mark inherited from a parent, so helpers started from here
    // name this process.
    if (::setenv(std::string(kWebviewOwnerVariable).c_str(), mark->c_str(), 1) != 0) {
        panic(with_os_error("не удалось задать переменную окружения: ", errno));
    }
}

std::vector<ProcessEntry> process_snapshot(uid_t uid) {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        // Entries such as "self" fail the number check and are skipped.
        if (!parse_number(std::string_view(e->d_name), pid) || pid <= 0) continue;
        ProcessEntry entry;
        entry.pid = pid;
        if (!read_stat(pid, entry.ppid, entry.start_time)) continue;  // gone meanwhile
        entry.name = executable_name(pid);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);

    // The marks are read for the helpers of this user and for their parents.
    std::set<pid_t> wanted;
    // Parents are included because orphaned_webviews compares a helper's mark with its parent's.
    for (const ProcessEntry& p : out) {
        if (is_helper_name(p.name)) {
            wanted.insert(p.pid);
            wanted.insert(p.ppid);
        }
    }
    for (ProcessEntry& p : out) {
        if (!wanted.contains(p.pid)) continue;
        auto real_uid = read_real_uid(p.pid);
        if (!real_uid) continue;
        p.uid = *real_uid;
        // Processes whose uid cannot be read keep uid -1 and no owner, and orphaned_webviews skips
        // them.
        if (p.uid == uid) p.owner = read_owner(p.pid);
    }
    return out;
}

std::vector<pid_t> orphaned_webviews(std::span<const ProcessEntry> snapshot, uid_t uid) {
    // The pointers point into `snapshot` and stay valid only while it lives; on a repeated pid,
    // emplace keeps the first entry.
    std::unordered_map<pid_t, const ProcessEntry*> by_pid;
    for (const ProcessEntry& p : snapshot) by_pid.emplace(p.pid, &p);

    std::vector<pid_t> out;
    for (const ProcessEntry& p : snapshot) {
        if (p.uid != uid || !is_helper_name(p.name) || !p.owner) continue;
        const auto mark = parse_mark(*p.owner);
        if (!mark) continue;
        // Its owner still runs: not an orphan.
        auto owner = by_pid.find(mark->pid);
        // A mark of "100:5000" while pid 100 now has start time 7000 means the owner ended and its
        // id was reused, so the helper is still an orphan.
        if (owner != by_pid.end() && owner->second->start_time == mark->start_time) continue;
        // Started by another process of the same owner that still runs.
        auto parent = by_pid.find(p.ppid);
        // The parent counts only when its uid was read and matched, which is also the only case in
        // which its owner was read; the optionals compare equal only when both hold the same text.
        if (parent != by_pid.end() && parent->second->uid == uid && parent->second->owner == p.owner) {
            continue;
        }
        out.push_back(p.pid);
    }
    return out;
}

void sweep_orphan_webviews() {
    const uid_t uid = ::getuid();
    const std::vector<ProcessEntry> snapshot = process_snapshot(uid);
    for (pid_t pid : orphaned_webviews(snapshot, uid)) {
        // The entry is looked up again so that kill_orphan gets the start time the snapshot saw;
        // the kill's result is not checked before logging.
        for (const ProcessEntry& p : snapshot) {
            if (p.pid != pid) continue;
            kill_orphan(p);
            log::info(log::kLibTarget, "уборка: снят осиротевший процесс webview2",
                      {{"pid", static_cast<long>(p.pid)}, {"name", p.name}});
        }
    }
}

Status start_orphan_sweeper() {
    static std::mutex mu;
    static bool started = false;
    std::lock_guard lock(mu);
    // `started` is set only after the thread was created, so a call that failed can be tried
    // again; the detached thread's loop never returns.
    if (started) return {};
    KELNO_ASSIGN_OR_RETURN(auto thread, spawn_thread("", [] { orphan_sweeper_loop(); }));
    thread.detach();
    started = true;
    return {};
}

}  // namespace kelno
