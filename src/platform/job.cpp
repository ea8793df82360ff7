/*
 * Confines child processes to resource-limited jobs on Linux, using a per-process data limit plus
 * cgroup folders in every v1 and v2 hierarchy that can carry them. discover reads
 * /proc/self/mountinfo and /proc/self/cgroup once to find this program's own folder in each
 * hierarchy. create_limited_job makes a folder named kelno-job-<pid>-<seq> under each of them and
 * writes each limit into the first hierarchy that accepts it, keeping an open cgroup.procs
 * descriptor per folder. start hands those descriptors and the data limit to spawn_process.
 * terminate and close kill the members and then remove the folders. The first cgroup job of a
 * process also sweeps away job folders left by processes that no longer exist.
 */
#include "platform/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/file_io.hpp"
#include "foundation/logging.hpp"
#include "platform/pidfd.hpp"

namespace kelno::platform {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Limits are given in MiB and written to the kernel in bytes.
constexpr std::uint64_t kMiB = 1024 * 1024;
// The CPU limit is a quota per 100 ms period, in microseconds.
constexpr long kCpuPeriodUs = 100000;
// Each of the wait loops below (killing, waiting for empty, removing) gives up after this, so
// disposing one folder can take about three seconds.
constexpr std::chrono::milliseconds kEmptyWait{1000};

// ---------------------------------------------------------------------------
// Where this program sits in each mounted cgroup hierarchy.

struct Hierarchy {
    // For the cgroup2 hierarchy discover leaves controllers empty; create_limited_job reads the
    // folder's cgroup.controllers instead.
    bool v2 = false;
    std::vector<std::string> controllers;  // v1: the controllers bound to it
    std::string own;                       // this program's cgroup folder in it
};

// Empty pieces are dropped: "a,,b," gives {"a","b"} and "" gives {}.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(sep, start), text.size());
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// mountinfo writes blanks and the like as "\ooo".
std::string unescape_mount_path(std::string_view s) {
    const auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded: "\040" gives 4*8 = 32, a
        // blank; anything else is copied as is.
        if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The whole of a small kernel file ("" when it cannot be read).
std::string kernel_file(const std::string& path) { return read_small_file(path).value_or(""); }

// A mountinfo line has, before " - ", the mount id, parent id, device, root (head[3]) and mount
// point (head[4]); after it come the fs type, source and super options (tail[2]). Only v1 mounts
// carrying memory, pids, cpu or cpuacct are kept. Each /proc/self/cgroup line
// "id:controllers:path" is then matched to a mount with the same set of those controllers, or for
// "0::path" to the cgroup2 mount, and the first match wins.
std::vector<Hierarchy> discover() {
    struct Mount {
        std::string root, point;
        bool v2;
        std::vector<std::string> controllers;
    };
    std::vector<Mount> mounts;
    {
        std::istringstream info(kernel_file("/proc/self/mountinfo"));
        std::string line;
        while (std::getline(info, line)) {
            const std::size_t dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            const auto head = split(std::string_view(line).substr(0, dash), ' ');
            const auto tail = split(std::string_view(line).substr(dash + 3), ' ');
            if (head.size() < 5 || tail.size() < 3) continue;
            if (tail[0] == "cgroup2") {
                mounts.push_back({unescape_mount_path(head[3]), unescape_mount_path(head[4]), true, {}});
            } else if (tail[0] == "cgroup") {
                std::vector<std::string> ctrls;
                for (auto& opt : split(tail[2], ',')) {
                    if (opt == "memory" || opt == "pids" || opt == "cpu" || opt == "cpuacct") {
                        ctrls.push_back(opt);
                    }
                }
                if (!ctrls.empty()) {
                    mounts.push_back({unescape_mount_path(head[3]), unescape_mount_path(head[4]), false,
                                      std::move(ctrls)});
                }
            }
        }
    }

    std::vector<Hierarchy> out;
    std::istringstream groups(kernel_file("/proc/self/cgroup"));
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        const std::string id = line.substr(0, c1);
        const auto ctrls = split(std::string_view(line).substr(c1 + 1, c2 - c1 - 1), ',');
        const std::string path = line.substr(c2 + 1);
        const bool v2 = id == "0" && ctrls.empty();
        for (const auto& m : mounts) {
            if (m.v2 != v2) continue;
            if (!v2) {
                auto a = m.controllers, b = ctrls;
                std::sort(a.begin(), a.end());
                std::erase_if(b, [](const std::string& c) {
                    return c != "memory" && c != "pids" && c != "cpu" && c != "cpuacct";
                });
                std::sort(b.begin(), b.end());
                if (a != b) continue;
            }
            // The path is relative to the hierarchy's root; the mount may show
            // only a part of it.
            std::string rel;
            // With mount root "/user.slice" and path "/user.slice/app", rel is "/app" and own
            // becomes the mount point plus "/app"; a path outside the mount root has no visible
            // folder and is skipped.
            if (m.root == "/") {
                rel = path;
            } else if (path == m.root || path.starts_with(m.root + "/")) {
                rel = path.substr(m.root.size());
            } else {
                continue;
            }
            // A path containing "/.." is not used.
            if (rel.find("/..") != std::string::npos) continue;
            std::string own = m.point + (rel == "/" ? "" : rel);
            out.push_back({v2, m.controllers, std::move(own)});
            break;
        }
    }
    // v2 first: a controller it offers is used there rather than in v1.
    std::stable_partition(out.begin(), out.end(), [](const Hierarchy& h) { return h.v2; });
    return out;
}

// Computed once per process (static initialisation is thread-safe); later changes to the program's
// cgroups are not seen.
const std::vector<Hierarchy>& hierarchies() {
    static const std::vector<Hierarchy> h = discover();
    return h;
}

// ---------------------------------------------------------------------------

bool write_file(const std::string& path, std::string_view text) {
    // No O_CREAT, so only existing kernel files can be written; a short write counts as failure.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool has_file(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The processes in the cgroup `dir` and in any cgroup a member made below it.
void listed_processes(const std::string& dir, std::vector<pid_t>& out) {
    // An unreadable or missing folder reads as "" and yields no pids; directory errors are
    // swallowed through ec.
    std::istringstream in(kernel_file(dir + "/cgroup.procs"));
    long pid;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_directory(ec) && !e.is_symlink(ec)) listed_processes(e.path().string(), out);
    }
}

std::vector<pid_t> listed_processes(const std::string& dir) {
    std::vector<pid_t> out;
    listed_processes(dir, out);
    return out;
}

// Whether /proc/<pid>/cgroup names the job's folder `leaf`.
bool in_cgroup(pid_t pid, const std::string& leaf) {
    // Matches the leaf as the last component of a line or as an inner component, so
    // "0::/a/kelno-job-42-0\n" names leaf kelno-job-42-0.
    const std::string text = kernel_file("/proc/" + std::to_string(pid) + "/cgroup");
    const std::string needle = "/" + leaf + "\n";
    return text.find(needle) != std::string::npos || text.find("/" + leaf + "/") != std::string::npos;
}

// Removes `dir` and any cgroups a member made below it, deepest first.
bool remove_cgroup_tree(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_directory(ec) && !e.is_symlink(ec)) remove_cgroup_tree(e.path().string());
    }
    // A folder already gone counts as removed; rmdir fails while processes remain, which
    // dispose_cgroup retries.
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

// Makes each leaf unique among the jobs of one process.
std::atomic<unsigned> g_job_seq{0};

// Kills everything listed in the cgroup `dir` (whose folder name is `leaf`)
// until it is empty or time runs out. Each process is addressed through a
// pidfd and checked to be still in the cgroup, so a reused pid is never hit.
void kill_listed(const std::string& dir, const std::string& leaf) {
    // The list is read again each round because members may fork between listing and killing. The
    // pidfd is opened before the membership check, so the signal reaches the process that was
    // checked.
    const auto deadline = Clock::now() + kEmptyWait;
    while (Clock::now() < deadline) {
        const auto pids = listed_processes(dir);
        if (pids.empty()) return;
        for (pid_t pid : pids) {
            UniqueFd fd(sys_pidfd_open(pid));
            if (fd && in_cgroup(pid, leaf)) sys_pidfd_send_signal(fd.get(), SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void wait_empty(const std::string& dir) {
    const auto deadline = Clock::now() + kEmptyWait;
    while (!listed_processes(dir).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Kills what is in the cgroup `dir` and removes it, waiting a bounded time.
bool dispose_cgroup(const std::string& dir, const std::string& leaf, bool v2) {
    // A v2 folder whose cgroup.kill accepts "1" kills its whole subtree at once; otherwise, as
    // always in v1, each listed process is killed.
    if (!(v2 && write_file(dir + "/cgroup.kill", "1"))) kill_listed(dir, leaf);
    wait_empty(dir);
    const auto deadline = Clock::now() + kEmptyWait;
    while (!remove_cgroup_tree(dir)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

constexpr std::string_view kLeafPrefix = "kelno-job-";

}  // namespace

// Only direct children of each own folder are examined. For "kelno-job-4242-3" the owner is
// "4242"; without a further '-', as in "kelno-job-77", the rest of the name, "77", is taken.
// Folders of this process or of a pid with a /proc entry are left alone.
void sweep_stale_job_cgroups() {
    for (const auto& h : hierarchies()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(h.own, ec)) {
            const std::string leaf = e.path().filename().string();
            if (!leaf.starts_with(kLeafPrefix)) continue;
            const std::string owner =
                leaf.substr(kLeafPrefix.size(), leaf.find('-', kLeafPrefix.size()) - kLeafPrefix.size());
            if (owner.empty() || owner == std::to_string(::getpid()) || fs::exists("/proc/" + owner, ec)) {
                continue;
            }
            if (!dispose_cgroup(e.path().string(), leaf, h.v2)) {
                log::warn(log::kLibTarget, "cgroup задачи не удалён",
                          {{"path", e.path().string()}, {"error", os_error_text(errno)}});
            }
        }
    }
}

namespace {
// Makes the sweep run at most once per process, on the first job created with cgroups.
std::once_flag g_swept;
}  // namespace

// ---------------------------------------------------------------------------

JobLimits clamp_job_limits(JobLimits l) {
    // Out-of-range values are pulled to the nearest bound: memory 0 becomes 128 MiB, cpu 150
    // becomes 100 percent, processes 0 becomes 1.
    l.memory_mb = std::clamp<std::uint64_t>(l.memory_mb, 128, 32768);
    l.cpu_percent = std::clamp<std::uint32_t>(l.cpu_percent, 1, 100);
    l.max_processes = std::clamp<std::uint32_t>(l.max_processes, 1, 128);
    return l;
}

// Produces one line such as "memory per process: rlimit; job memory: cgroup; ...", listing the
// folders last.
std::string JobEnforcement::describe() const {
    const auto by_cgroup = [](bool on) { return on ? "cgroup" : "none"; };
    std::string out;
    out += "memory per process: ";
    out += memory_per_process ? "rlimit" : "none";
    out += "; job memory: ";
    out += by_cgroup(memory_total);
    out += "; processes: ";
    out += by_cgroup(process_count);
    out += "; cpu: ";
    out += by_cgroup(cpu);
    out += "; tree end: ";
    out += cgroup_kill ? "cgroup and process groups" : "process groups";
    if (!cgroup.empty()) out += "; cgroups: " + cgroup;
    return out;
}

// dirs holds one entry per folder the job actually uses. members is filled by start and read by
// terminate, both under m.
struct LimitedJob::Impl {
    struct Dir {
        std::string path;
        bool v2 = false;
        UniqueFd procs;
    };
    std::string leaf;  // the folder name shared by all of the job's cgroups
    std::vector<Dir> dirs;
    // Bytes, passed to every child as its own data limit.
    std::uint64_t data_limit = 0;
    JobEnforcement enforced;
    std::mutex m;
    std::vector<ProcessHandle> members;
};

LimitedJob::LimitedJob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LimitedJob::LimitedJob(LimitedJob&&) noexcept = default;
// The job being replaced is closed first, so its processes are killed and its folders removed
// before the other's state is taken over.
LimitedJob& LimitedJob::operator=(LimitedJob&& other) noexcept {
    if (this != &other) {
        close();
        memory_mb = other.memory_mb;
        cpu_percent = other.cpu_percent;
        max_processes = other.max_processes;
        cpu_capped = other.cpu_capped;
        impl_ = std::move(other.impl_);
    }
    return *this;
}
// A moved-from or closed job has no impl_, so close returns at once.
LimitedJob::~LimitedJob() { close(); }

// Requires a job that has not been moved from or closed.
const JobEnforcement& LimitedJob::enforced() const noexcept { return impl_->enforced; }

// The cgroup.procs descriptors stay owned by Impl; a child is recorded only after it started.
Result<ChildProcess> LimitedJob::start(const ProcessSpec& spec) {
    Confinement c;
    c.data_limit = impl_->data_limit;
    for (const auto& d : impl_->dirs) c.cgroup_procs.push_back(d.procs.get());
    KELNO_ASSIGN_OR_RETURN(auto child, spawn_process(spec, &c));
    std::lock_guard lock(impl_->m);
    impl_->members.push_back(child.handle());
    return child;
}

// Members are copied under the lock so that signalling happens without holding it. Each member's
// process group is killed, then the cgroup: the first v2 folder accepting cgroup.kill ends, or
// else the processes listed in the first folder are killed one by one.
void LimitedJob::terminate() noexcept {
    if (!impl_) return;
    std::vector<ProcessHandle> members;
    {
        std::lock_guard lock(impl_->m);
        members = impl_->members;
    }
    for (const auto& h : members) {
        h.kill_group();
        h.kill();
    }
    bool killed = false;
    for (const auto& d : impl_->dirs) {
        if (d.v2 && write_file(d.path + "/cgroup.kill", "1")) {
            killed = true;
            break;
        }
    }
    if (!killed && !impl_->dirs.empty()) kill_listed(impl_->dirs.front().path, impl_->leaf);
}

// Closing the procs descriptor before disposing means no child can be added; after impl_ is reset,
// a second close does nothing.
void LimitedJob::close() noexcept {
    if (!impl_) return;
    terminate();
    for (auto& d : impl_->dirs) {
        d.procs.reset();
        if (!dispose_cgroup(d.path, impl_->leaf, d.v2)) {
            log::warn(log::kLibTarget, "cgroup задачи не удалён",
                      {{"path", d.path}, {"error", os_error_text(errno)}});
        }
    }
    impl_.reset();
}

// The quota scales with online CPUs: with 4 CPUs at 50 percent, 100000*4*50/100 = 200000 µs per
// 100000 µs period, never below 1000. The pids limit adds options.extra_tasks to max_processes.
Result<LimitedJob> create_limited_job(JobLimits limits, JobOptions options) {
    limits = clamp_job_limits(limits);
    auto impl = std::make_unique<LimitedJob::Impl>();
    impl->data_limit = limits.memory_mb * kMiB;
    impl->enforced.memory_per_process = true;
    impl->leaf = std::string(kLeafPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_job_seq++);

    if (options.use_cgroups) {
        std::call_once(g_swept, sweep_stale_job_cgroups);
        const std::string bytes = std::to_string(limits.memory_mb * kMiB);
        const std::string pids = std::to_string(limits.max_processes + options.extra_tasks);
        long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (cpus < 1) cpus = 1;
        const long quota = std::max<long>(1000, kCpuPeriodUs * cpus * limits.cpu_percent / 100);

        // Each limit is set in only the first hierarchy that takes it; since v2 comes first, v1
        // serves only what v2 could not.
        bool want_memory = true, want_pids = true, want_cpu = true;
        for (const auto& h : hierarchies()) {
            const std::string dir = h.own + "/" + impl->leaf;
            const auto has = [&](const char* c) {
                return std::find(h.controllers.begin(), h.controllers.end(), c) != h.controllers.end();
            };
            // A v2 hierarchy is always tried; a v1 one only if it has a still-wanted controller.
            if (!h.v2 &&
                !((want_memory && has("memory")) || (want_pids && has("pids")) || (want_cpu && has("cpu")))) {
                continue;
            }
            // A folder that cannot be made, for lack of rights or because it exists, leaves this
            // hierarchy out.
            if (::mkdir(dir.c_str(), 0755) != 0) continue;

            std::vector<std::string> ctrls = h.controllers;
            // In v2 the new folder's cgroup.controllers lists what it can use; its trailing
            // newline is stripped below.
            if (h.v2) ctrls = split(kernel_file(dir + "/cgroup.controllers"), ' ');
            for (auto& c : ctrls) {
                while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
            }
            const auto offers = [&](const char* c) {
                return std::find(ctrls.begin(), ctrls.end(), c) != ctrls.end();
            };
            bool set_memory = false, set_pids = false, set_cpu = false;
            if (want_memory && offers("memory")) {
                set_memory = h.v2 ? write_file(dir + "/memory.max", bytes)
                                  : write_file(dir + "/memory.limit_in_bytes", bytes);
                if (set_memory) {
                    // Swap too where it is accounted (the files exist only
                    // with swap accounting).
                    if (h.v2) {
                        // v2 forbids swap outright; v1 caps memory plus swap at the same byte
                        // count.
                        if (has_file(dir + "/memory.swap.max")) write_file(dir + "/memory.swap.max", "0");
                    } else if (has_file(dir + "/memory.memsw.limit_in_bytes")) {
                        write_file(dir + "/memory.memsw.limit_in_bytes", bytes);
                    }
                }
            }
            if (want_pids && offers("pids")) set_pids = write_file(dir + "/pids.max", pids);
            if (want_cpu && offers("cpu")) {
                set_cpu = h.v2 ? write_file(dir + "/cpu.max",
                                            std::to_string(quota) + " " + std::to_string(kCpuPeriodUs))
                               : write_file(dir + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUs)) &&
                                     write_file(dir + "/cpu.cfs_quota_us", std::to_string(quota));
            }
            // A v2 folder serves membership and cgroup.kill even without
            // controllers; a v1 folder only for the limits it carries. A
            // folder that cannot be joined carries nothing.
            const bool used = set_memory || set_pids || set_cpu;
            // A v2 folder is kept even with no limits when it offers cgroup.kill.
            const bool can_kill = h.v2 && has_file(dir + "/cgroup.kill");
            UniqueFd procs(::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
            // A folder that carries nothing or cannot be joined is removed again.
            if ((!used && !can_kill) || !procs) {
                remove_cgroup_tree(dir);
                continue;
            }
            if (set_memory) want_memory = false, impl->enforced.memory_total = true;
            if (set_pids) want_pids = false, impl->enforced.process_count = true;
            if (set_cpu) want_cpu = false, impl->enforced.cpu = true;
            // Recorded as true when any used v2 folder has cgroup.kill, or when any v1 folder is
            // used.
            impl->enforced.cgroup_kill = impl->enforced.cgroup_kill || can_kill || !h.v2;
            if (!impl->enforced.cgroup.empty()) impl->enforced.cgroup += ' ';
            impl->enforced.cgroup += dir;
            impl->dirs.push_back({dir, h.v2, std::move(procs)});
        }
    }

    // The public fields report the clamped limits; cpu_capped is true only when a cgroup CPU limit
    // was written.
    LimitedJob job(std::move(impl));
    job.memory_mb = limits.memory_mb;
    job.cpu_percent = limits.cpu_percent;
    job.max_processes = limits.max_processes;
    job.cpu_capped = job.enforced().cpu;
    log::debug(log::kLibTarget, "задача создана", {{"limits", job.enforced().describe()}});
    return job;
}

}  // namespace kelno::platform
