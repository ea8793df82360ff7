#pragma once
// Child processes: starting a program from an argument vector (never through
// a shell), its standard streams, waiting for it, and ending it together with
// everything it started.
//
// Every child
//   - gets a process group of its own (its id is the child's pid), so that
//     the group can be ended in one step;
//   - receives SIGKILL when this program ends (PR_SET_PDEATHSIG), unless
//     die_with_parent is off. The kernel ties that signal to the *thread* that
//     created the child, so all children are created by one long-lived
//     thread, "kelno-spawn", whatever thread asks for them;
//     that thread is process-wide for the same reason;
//   - starts with default signal dispositions, an empty signal mask, and only
//     its three standard descriptors open (every other descriptor of this
//     program is close-on-exec, and the start marks any stray one so too);
//   - optionally joins cgroups and gets a data-size limit before its program
//     runs a single instruction (see Confinement, filled by the job layer).
//
// The child is created with clone(CLONE_VM | CLONE_VFORK) on a stack of its
// own, the way posix_spawn does it, because the steps above cannot be asked
// of posix_spawn. Between the clone and the exec the child only makes
// async-signal-safe system calls on data prepared beforehand.
//
// An exited child is not reaped while its ChildProcess lives: its pid (and so
// its process-group id) cannot be reused by another process until then, which
// is what makes ending the group or the tree safe at any time. Reaping happens
// when the ChildProcess is dropped.
//
// The death signal reaches the child only: what the child started itself is
// ended with this program only inside the sandbox (its pid namespace ends with
// it); a job's cgroup left behind that way is swept by the next run.
//
// Environment: the child gets this program's environment with the changes in
// ProcessSpec::env applied (or only those changes with clear_env). Variables
// that only have meaning on Windows (SystemRoot, PATHEXT, COMSPEC and the
// like) are neither needed nor added here.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/unique_fd.hpp"

namespace kelno::platform {

enum class Stdio : unsigned char {
    null,     // the null device
    pipe,     // a new pipe; this program keeps the other end
    inherit,  // this program's own descriptor
};

struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // none removes the variable
};

struct ProcessSpec {
    // A path, or a bare name looked up in PATH (the child's PATH when the
    // changes set one, else this program's).
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is `program` as given
    std::optional<std::filesystem::path> cwd;
    bool clear_env = false;
    std::vector<EnvChange> env;
    Stdio stdin_mode = Stdio::null;
    Stdio stdout_mode = Stdio::null;
    Stdio stderr_mode = Stdio::null;
    bool die_with_parent = true;  // SIGKILL when this program ends
    bool kill_on_drop = true;     // dropping the ChildProcess ends its process group
};

// What the child takes on before its program runs; filled by the job layer.
struct Confinement {
    std::vector<int> cgroup_procs;  // open "cgroup.procs" files the child joins
    std::uint64_t data_limit = 0;   // RLIMIT_DATA (soft and hard) in bytes; 0: none
};

struct ExitStatus {
    // The exit code. A process ended by a signal has none of its own: it is
    // 1 when this program ended it with SIGKILL (the code a killed job or
    // process reports), else 128 + the signal, as shells report it.
    int code = 0;
    int signal = 0;  // the signal that ended it, 0 when it exited
};

namespace detail {
struct ProcessControl;
}

class ProcessHandle;
void kill_process_tree(const ProcessHandle& child) noexcept;

// A thread-safe reference to a child that can end it from any thread while
// its owner waits. Ending does nothing once the owner has reaped the child.
class ProcessHandle {
public:
    ProcessHandle() = default;
    std::uint32_t pid() const noexcept;
    // SIGKILL to the child.
    void kill() const noexcept;
    // SIGKILL to the child's process group (the child and every descendant
    // that stayed in it).
    void kill_group() const noexcept;
    // kill_process_tree below.
    void kill_tree() const noexcept;

private:
    friend class ChildProcess;
    friend void kill_process_tree(const ProcessHandle&) noexcept;
    explicit ProcessHandle(std::shared_ptr<detail::ProcessControl> ctl) : ctl_(std::move(ctl)) {}
    std::shared_ptr<detail::ProcessControl> ctl_;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // With kill_on_drop the group and the child are ended first; then the
    // child is reaped (waiting at most 1000 ms, after which a thread of its
    // own reaps it when it ends).
    ~ChildProcess();

    bool valid() const noexcept { return ctl_ != nullptr; }
    std::uint32_t pid() const noexcept;
    ProcessHandle handle() const { return ProcessHandle(ctl_); }

    // This program's ends of the pipes (invalid unless Stdio::pipe).
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // Whether the child has ended, without blocking. Errors are the system's
    // cause (os_error_text).
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child has ended.
    Result<ExitStatus> wait();
    // Blocks at most `timeout`.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

    void kill() noexcept { handle().kill(); }
    void kill_group() noexcept { handle().kill_group(); }
    void kill_tree() noexcept { handle().kill_tree(); }

private:
    friend Result<ChildProcess> spawn_process(const ProcessSpec&, const Confinement*);
    void release() noexcept;

    std::shared_ptr<detail::ProcessControl> ctl_;
    UniqueFd stdin_, stdout_, stderr_;
    bool kill_on_drop_ = true;
};

// Starts `spec`. The error is the system's cause alone (os_error_text of the
// failing step: the program not found or not executable, the working folder
// missing, a cgroup that refused the child, ...), so that callers word what
// failed ("не удалось запустить процесс: " + cause).
Result<ChildProcess> spawn_process(const ProcessSpec& spec, const Confinement* confinement = nullptr);

// Ends `child` and all its descendants: the child and each descendant found
// through the parent links in /proc are stopped first (so none can start
// more), then killed, then the child's process group is killed as well.
// Descendants are addressed through pidfds checked against their parent, so
// an unrelated process that reused a pid is never hit. A descendant that was
// orphaned before the call (its parent ended, it left the group) is out of
// reach here: only a cgroup finds it. Does nothing once the child is reaped.
void kill_process_tree(const ProcessHandle& child) noexcept;

// Writes all of `data` to `fd` (a pipe to a child, say), retrying short
// writes and EINTR (kelno::write_all, foundation/file_io.hpp). A reader that
// is gone gives EPIPE as an error value instead of a SIGPIPE that would end
// this program. The error is the system's text.
Status write_all(int fd, std::string_view data);

// A pipe with both ends close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

}  // namespace kelno::platform
