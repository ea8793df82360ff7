#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/file_io.hpp"
#include "foundation/logging.hpp"
#include "foundation/thread.hpp"
#include "platform/pidfd.hpp"

extern char** environ;

namespace kelno::platform {

namespace detail {

struct ProcessControl {
    std::mutex m;
    pid_t pid = -1;
    int pidfd = -1;       // -1 when the kernel gives none
    bool reaped = false;  // after this, pid and pgid are never used again
    bool killed_by_us = false;
    std::optional<ExitStatus> exit;

    ~ProcessControl() {
        if (pidfd >= 0) ::close(pidfd);
    }

    // Callers hold `m` and have checked `reaped`.
    void send(int sig) noexcept {
        if (pidfd >= 0) {
            sys_pidfd_send_signal(pidfd, sig);
        } else {
            ::kill(pid, sig);  // safe: not reaped, so the pid is still ours
        }
    }
};

}  // namespace detail

namespace {

using detail::ProcessControl;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReapWait{1000};
constexpr std::size_t kChildStackSize = 128 * 1024;

// ThreadSanitizer (gcc 12) handles every clone like a fork and resets its
// bookkeeping in the child. A child that shares this program's memory thereby
// wipes the parent's bookkeeping too, and the hand-over of each start between
// the caller and the spawner thread then shows up as a data race. Sanitizer
// builds create children fork-style, in a copy of the memory, and the child
// reports a failed step over a close-on-exec pipe instead of in ChildArgs.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildCopiesMemory = true;
#else
constexpr bool kChildCopiesMemory = false;
#endif

// ---------------------------------------------------------------------------
// The child side of a start. Everything here runs between clone and exec in a
// child that shares this program's memory (a copy of it in sanitizer builds):
// async-signal-safe system calls on the prepared ChildArgs only, no
// allocation, no locks.

struct ChildArgs {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdio[3] = {-1, -1, -1};  // descriptor (>= 3) to put at 0, 1, 2; -1 keeps it
    const int* cgroup_fds = nullptr;
    std::size_t cgroup_count = 0;
    std::uint64_t data_limit = 0;
    bool pdeathsig = true;
    pid_t parent = 0;
    int err = 0;        // set by the child when a step fails
    int err_pipe = -1;  // sanitizer builds: where the child writes that errno instead
};

[[noreturn]] void child_fail(ChildArgs* a) {
    const int err = errno != 0 ? errno : EINVAL;
    if (a->err_pipe >= 0) {
        while (::write(a->err_pipe, &err, sizeof err) < 0 && errno == EINTR) {}
    } else {
        __atomic_store_n(&a->err, err, __ATOMIC_SEQ_CST);
    }
    _exit(127);
}

int child_main(void* arg) {
    auto* a = static_cast<ChildArgs*>(arg);

    // Default dispositions: an ignored SIGPIPE or a handler of this program
    // must not carry over. Signals stay blocked (inherited from the spawner
    // thread) until just before the exec.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);  // glibc's own signals refuse; that is fine
    }

    if (::setpgid(0, 0) != 0) child_fail(a);
    if (a->pdeathsig) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(a);
        if (::getppid() != a->parent) {  // the parent is already gone
            errno = ESRCH;
            child_fail(a);
        }
    }
    for (std::size_t i = 0; i < a->cgroup_count; ++i) {
        if (::write(a->cgroup_fds[i], "0", 1) != 1) child_fail(a);  // "0": the writer itself
    }
    if (a->data_limit != 0) {
        struct rlimit cur;
        if (::getrlimit(RLIMIT_DATA, &cur) != 0) child_fail(a);
        rlim_t value = static_cast<rlim_t>(a->data_limit);
        if (cur.rlim_max != RLIM_INFINITY && cur.rlim_max < value) value = cur.rlim_max;
        const struct rlimit lim = {value, value};
        if (::setrlimit(RLIMIT_DATA, &lim) != 0) child_fail(a);
    }
    for (int i = 0; i < 3; ++i) {
        if (a->stdio[i] >= 0 && ::dup2(a->stdio[i], i) < 0) child_fail(a);
    }
    if (a->cwd != nullptr && ::chdir(a->cwd) != 0) child_fail(a);
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit nofile;
        rlim_t top = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < top) top = nofile.rlim_cur;
        for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(a->path, a->argv, a->envp);
    child_fail(a);
}

// ---------------------------------------------------------------------------
// The spawner thread: every child is created here, so that the thread its
// death signal is tied to lives as long as the program.

class Spawner {
public:
    // Created on first use and never destroyed (its thread never ends). A
    // process forked from this one without exec has no spawner thread: the
    // fork handler drops the instance there, so that its first start makes a
    // new one instead of waiting on a thread that does not exist.
    static Spawner& instance() {
        Spawner* s = current_.load(std::memory_order_acquire);
        if (s != nullptr) return *s;
        static std::once_flag registered;
        std::call_once(registered, [] {
            pthread_atfork(nullptr, nullptr, [] { current_.store(nullptr, std::memory_order_relaxed); });
        });
        auto* fresh = new Spawner;
        if (current_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *s;
    }

    // Creates the child described by `args`; the error is the system's cause.
    Result<std::pair<pid_t, int>> spawn(ChildArgs& args) {
        Request req{&args};
        std::unique_lock lock(m_);
        if (!running_) {
            KELNO_ASSIGN_OR_RETURN(auto thread, spawn_thread("kelno-spawn", [this] { loop(); }));
            thread.detach();
            running_ = true;
        }
        queue_.push_back(&req);
        cv_.notify_all();
        cv_.wait(lock, [&] { return req.done; });
        if (req.err != 0) return fail(os_error_text(req.err));
        return std::pair{req.pid, req.pidfd};
    }

private:
    struct Request {
        ChildArgs* args;
        pid_t pid = -1;
        int pidfd = -1;
        int err = 0;
        bool done = false;
    };

    void loop() {
        // Blocked for good: no handler may run in a child sharing our memory.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            Request* req;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                req = queue_.front();
                queue_.pop_front();
            }
            run(*req);
            std::lock_guard lock(m_);
            req->done = true;
            cv_.notify_all();
        }
    }

    void run(Request& req) {
        if (stack_ == nullptr) {
            void* mem = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mem == MAP_FAILED) {
                req.err = errno;
                return;
            }
            stack_ = static_cast<char*>(mem);
        }
        char* top = stack_ + kChildStackSize;
        ChildArgs& a = *req.args;
        a.err = 0;
        a.err_pipe = -1;
        UniqueFd err_read, err_write;
        if constexpr (kChildCopiesMemory) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                req.err = errno;
                return;
            }
            err_read.reset(fds[0]);
            err_write.reset(fds[1]);
            if (err_write.get() < 3) {  // the child replaces 0..2
                const int moved = ::fcntl(err_write.get(), F_DUPFD_CLOEXEC, 3);
                if (moved < 0) {
                    req.err = errno;
                    return;
                }
                err_write.reset(moved);
            }
            a.err_pipe = err_write.get();
        }
        const int shared = kChildCopiesMemory ? 0 : CLONE_VM | CLONE_VFORK;
        int pidfd = -1;
        pid_t pid = ::clone(child_main, top, shared | CLONE_PIDFD | SIGCHLD, &a, &pidfd);
        if (pid < 0 && errno == EINVAL) {  // a kernel without CLONE_PIDFD
            pidfd = -1;
            pid = ::clone(child_main, top, shared | SIGCHLD, &a);
            if (pid > 0) pidfd = sys_pidfd_open(pid);
        }
        if (pid < 0) {
            req.err = errno;
            return;
        }
        int child_err = 0;
        if constexpr (kChildCopiesMemory) {
            // The pipe stays empty up to the exec, which closes the child's end.
            err_write.reset();
            ssize_t n;
            while ((n = ::read(err_read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {}
            if (n != static_cast<ssize_t>(sizeof child_err)) child_err = 0;
        } else {
            // CLONE_VFORK: the child has exec'd or exited by now.
            child_err = __atomic_load_n(&a.err, __ATOMIC_SEQ_CST);
        }
        if (child_err != 0) {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            if (pidfd >= 0) ::close(pidfd);
            req.err = child_err;
            return;
        }
        req.pid = pid;
        req.pidfd = pidfd;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Request*> queue_;
    bool running_ = false;
    char* stack_ = nullptr;  // used by the spawner thread only
    static inline std::atomic<Spawner*> current_{nullptr};
};

// ---------------------------------------------------------------------------

// Moves a new descriptor above 0..2 so that putting the child's streams in
// place never overwrites another one of them.
Result<UniqueFd> above_stdio(int fd) {
    if (fd < 0) return fail(os_error_text(errno));
    UniqueFd owned(fd);
    if (fd >= 3) return owned;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error_text(errno));
    return UniqueFd(moved);
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::vector<std::string> out;
    auto changed = [&](std::string_view name) {
        for (const auto& c : spec.env) {
            if (c.name == name) return true;
        }
        return false;
    };
    if (!spec.clear_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            if (!changed(env_name(entry))) out.emplace_back(entry);
        }
    }
    for (std::size_t i = 0; i < spec.env.size(); ++i) {
        const auto& c = spec.env[i];
        bool later = false;  // the last change of a name wins
        for (std::size_t j = i + 1; j < spec.env.size(); ++j) later |= spec.env[j].name == c.name;
        if (!later && c.value) out.push_back(c.name + "=" + *c.value);
    }
    return out;
}

// The file to execute: `program` itself when it names a path, else the first
// executable regular file of that name in the PATH of the child's environment.
Result<std::string> resolve_program(const std::filesystem::path& program,
                                    const std::vector<std::string>& env) {
    const std::string& name = program.native();
    if (name.empty()) return fail(os_error_text(ENOENT));
    if (name.find('/') != std::string::npos) return name;
    std::string_view search = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env) {
        if (env_name(entry) == "PATH") search = std::string_view(entry).substr(5);
    }
    int err = ENOENT;
    while (true) {
        const std::size_t colon = search.find(':');
        std::string dir(search.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return fail(os_error_text(err));
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

ExitStatus decode(const siginfo_t& info, bool killed_by_us) {
    if (info.si_code == CLD_EXITED) return {info.si_status, 0};
    const int sig = info.si_status;
    return {(sig == SIGKILL && killed_by_us) ? 1 : 128 + sig, sig};
}

void reap_now(ProcessControl& ctl) {
    std::lock_guard lock(ctl.m);
    if (ctl.reaped) return;
    int status;
    pid_t r;
    while ((r = ::waitpid(ctl.pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
    if (r == ctl.pid || (r < 0 && errno == ECHILD)) {
        ctl.reaped = true;
        if (ctl.pidfd >= 0) ::close(std::exchange(ctl.pidfd, -1));
    }
}

// The parent of `pid` from /proc/<pid>/stat, if it is still there.
std::optional<pid_t> parent_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold anything, so look after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) return std::nullopt;
    char state;
    int ppid;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
    return ppid;
}

std::vector<std::pair<pid_t, pid_t>> all_parent_links() {
    std::vector<std::pair<pid_t, pid_t>> links;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return links;
    while (const dirent* e = ::readdir(dir)) {
        char* end;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (auto ppid = parent_of(static_cast<pid_t>(pid))) links.emplace_back(pid, *ppid);
    }
    ::closedir(dir);
    return links;
}

}  // namespace

// ---------------------------------------------------------------------------

std::uint32_t ProcessHandle::pid() const noexcept { return ctl_ ? static_cast<std::uint32_t>(ctl_->pid) : 0; }

void ProcessHandle::kill() const noexcept {
    if (!ctl_) return;
    std::lock_guard lock(ctl_->m);
    if (ctl_->reaped) return;
    ctl_->killed_by_us = true;
    ctl_->send(SIGKILL);
}

void ProcessHandle::kill_group() const noexcept {
    if (!ctl_) return;
    std::lock_guard lock(ctl_->m);
    if (ctl_->reaped) return;
    ctl_->killed_by_us = true;
    ::killpg(ctl_->pid, SIGKILL);  // the group id is the unreaped child's pid
}

void ProcessHandle::kill_tree() const noexcept { kill_process_tree(*this); }

void kill_process_tree(const ProcessHandle& child) noexcept {
    ProcessControl* ctl = child.ctl_.get();
    if (ctl == nullptr) return;
    std::lock_guard lock(ctl->m);
    if (ctl->reaped) return;
    ctl->killed_by_us = true;
    ctl->send(SIGSTOP);

    // Stop each generation before looking for the next: a stopped process
    // cannot fork, so the walk ends once a pass finds nobody new.
    std::set<pid_t> tree{ctl->pid};
    std::vector<UniqueFd> stopped;
    try {
        for (int pass = 0; pass < 64; ++pass) {
            bool found = false;
            for (const auto& [pid, ppid] : all_parent_links()) {
                if (tree.contains(pid) || !tree.contains(ppid)) continue;
                UniqueFd fd(sys_pidfd_open(pid));
                if (!fd) continue;
                // The pidfd pins the process; a pid reused since the listing
                // would show another parent.
                auto now = parent_of(pid);
                if (!now || !tree.contains(*now)) continue;
                sys_pidfd_send_signal(fd.get(), SIGSTOP);
                tree.insert(pid);
                stopped.push_back(std::move(fd));
                found = true;
            }
            if (!found) break;
        }
    } catch (...) {
        // Out of memory while walking: kill what was found.
    }
    for (const auto& fd : stopped) sys_pidfd_send_signal(fd.get(), SIGKILL);
    ::killpg(ctl->pid, SIGKILL);
    ctl->send(SIGKILL);
}

// ---------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : ctl_(std::move(other.ctl_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      kill_on_drop_(other.kill_on_drop_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        ctl_ = std::move(other.ctl_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        kill_on_drop_ = other.kill_on_drop_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::uint32_t ChildProcess::pid() const noexcept { return handle().pid(); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (!ctl_) return fail(os_error_text(ECHILD));
    {
        std::lock_guard lock(ctl_->m);
        if (ctl_->exit) return ctl_->exit;
    }
    // Only the owner reaps, so the pid is still this child's here.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(ctl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    std::lock_guard lock(ctl_->m);
    ctl_->exit = decode(info, ctl_->killed_by_us);
    return ctl_->exit;
}

Result<ExitStatus> ChildProcess::wait() {
    for (;;) {
        KELNO_ASSIGN_OR_RETURN(auto st, try_wait());
        if (st) return *st;
        if (ctl_->pidfd >= 0) {
            pollfd p{ctl_->pidfd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(os_error_text(errno));
        } else {
            siginfo_t info;
            if (::waitid(P_PID, static_cast<id_t>(ctl_->pid), &info, WEXITED | WNOWAIT) != 0 &&
                errno != EINTR) {
                return fail(os_error_text(errno));
            }
        }
    }
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto st = try_wait();
        if (!st || *st) return st;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>();
        if (ctl_->pidfd >= 0) {
            pollfd p{ctl_->pidfd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return fail(os_error_text(errno));
            }
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

void ChildProcess::release() noexcept {
    if (!ctl_) return;
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (kill_on_drop_) {
        kill_group();
        kill();
    }
    auto st = kill_on_drop_ ? wait_for(kReapWait) : try_wait();
    if (st && *st) {
        reap_now(*ctl_);
    } else {
        // Still running (kept on purpose, or stuck in the kernel): reap it
        // whenever it ends.
        auto ctl = ctl_;
        auto reaper = spawn_thread("kelno-reap", [ctl] {
            siginfo_t info;
            while (::waitid(P_PID, static_cast<id_t>(ctl->pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {}
            reap_now(*ctl);
        });
        if (reaper) {
            reaper->detach();
        } else {
            log::warn(log::kLibTarget, "процесс не будет прибран",
                      {{"pid", ctl->pid}, {"error", reaper.error()}});
        }
    }
    ctl_.reset();
}

// ---------------------------------------------------------------------------

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    UniqueFd r(fds[0]), w(fds[1]);
    KELNO_ASSIGN_OR_RETURN(auto rr, above_stdio(r.release()));
    KELNO_ASSIGN_OR_RETURN(auto ww, above_stdio(w.release()));
    return std::pair{std::move(rr), std::move(ww)};
}

Result<ChildProcess> spawn_process(const ProcessSpec& spec, const Confinement* confinement) {
    std::vector<std::string> env = child_environment(spec);
    KELNO_ASSIGN_OR_RETURN(auto path, resolve_program(spec.program, env));

    std::vector<std::string> argv_strings;
    argv_strings.reserve(spec.args.size() + 1);
    argv_strings.push_back(spec.program.native());
    for (const auto& a : spec.args) argv_strings.push_back(a);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env);
    std::string cwd = spec.cwd ? spec.cwd->native() : std::string();

    // This program's ends and the child's ends of its three streams.
    UniqueFd ours[3], theirs[3];
    const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe) {
            KELNO_ASSIGN_OR_RETURN(auto p, make_pipe());
            ours[i] = std::move(i == 0 ? p.second : p.first);
            theirs[i] = std::move(i == 0 ? p.first : p.second);
        } else if (modes[i] == Stdio::null) {
            KELNO_ASSIGN_OR_RETURN(theirs[i], above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        }
    }

    ChildArgs args;
    args.path = path.c_str();
    args.argv = argv.data();
    args.envp = envp.data();
    args.cwd = spec.cwd ? cwd.c_str() : nullptr;
    for (int i = 0; i < 3; ++i) args.stdio[i] = theirs[i].get();
    if (confinement != nullptr) {
        args.cgroup_fds = confinement->cgroup_procs.data();
        args.cgroup_count = confinement->cgroup_procs.size();
        args.data_limit = confinement->data_limit;
    }
    args.pdeathsig = spec.die_with_parent;
    args.parent = ::getpid();

    KELNO_ASSIGN_OR_RETURN(auto started, Spawner::instance().spawn(args));

    ChildProcess child;
    child.ctl_ = std::make_shared<ProcessControl>();
    child.ctl_->pid = started.first;
    child.ctl_->pidfd = started.second;
    child.stdin_ = std::move(ours[0]);
    child.stdout_ = std::move(ours[1]);
    child.stderr_ = std::move(ours[2]);
    child.kill_on_drop_ = spec.kill_on_drop;
    return child;
}

Status write_all(int fd, std::string_view data) {
    // SIGPIPE is directed at the writing thread: block it here, and take a
    // pending one back if this write raised it.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const OsStatus written = kelno::write_all(fd, data);
    const int err = written ? 0 : written.error();
    if (err == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (err != 0) return fail(os_error_text(err));
    return {};
}

}  // namespace kelno::platform
