#pragma once
// Long-lived confined children: per-skill Python workers, per-skill MCP
// servers, the document tools spoken to over MCP. Two kinds:
//   - "appcontainer": the program runs in the application sandbox
//     (platform/sandbox.hpp: no network, only the folders its run needs) and
//     inside a limited job;
//   - "job-object": the program runs inside a limited job only; the fallback
//     when the sandbox cannot be built on this machine.
// The child's three standard streams are pipes; their ends here go to the
// owner's writer and to the reader threads of lib/pipe_reader.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"

namespace kelno {

enum class SandboxKind : unsigned char { app_container, job_object };

// "appcontainer" or "job-object", as runs and workers report it.
std::string_view sandbox_kind_text(SandboxKind kind);

struct SandboxRequest {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    platform::JobLimits limits;  // sandbox_limits() for the callers of today
    // The child's environment is the allow-list of platform::confined_environment
    // (HOME and TMPDIR the sandbox's own, or this program's for the job-object
    // kind) with these changes over it: the names a run needs besides.
    std::vector<platform::EnvChange> env;
    bool allow_network = false;                    // the sandbox kind only
    std::vector<std::filesystem::path> read_only;  // further folders the sandboxed run reads
    std::filesystem::path bwrap = "bwrap";
    platform::JobOptions job;
};

class SandboxedChild {
public:
    SandboxedChild(SandboxedChild&&) noexcept = default;
    SandboxedChild& operator=(SandboxedChild&&) noexcept;
    SandboxedChild(const SandboxedChild&) = delete;
    SandboxedChild& operator=(const SandboxedChild&) = delete;
    // kill(), then the child is reaped and the job closed, which ends
    // anything still in it.
    ~SandboxedChild();

    SandboxKind kind() const noexcept { return kind_; }
    // The process this program started (bwrap for the sandbox kind).
    std::uint32_t pid() const noexcept { return child_.pid(); }
    const platform::LimitedJob& job() const noexcept { return job_; }
    platform::ProcessHandle handle() const { return child_.handle(); }

    platform::UniqueFd take_stdin() noexcept { return child_.take_stdin(); }
    platform::UniqueFd take_stdout() noexcept { return child_.take_stdout(); }
    platform::UniqueFd take_stderr() noexcept { return child_.take_stderr(); }

    Result<std::optional<platform::ExitStatus>> try_wait() { return child_.try_wait(); }

    // Ends the child and its descendants and waits at most 1000 ms for it.
    // Never fails; does nothing once the child was released.
    void kill() noexcept;

private:
    friend Result<SandboxedChild> spawn_in_app_container(const SandboxRequest&);
    friend Result<SandboxedChild> spawn_in_job_object(const SandboxRequest&);
    SandboxedChild(SandboxKind kind, platform::LimitedJob job, platform::ChildProcess child)
        : kind_(kind), job_(std::move(job)), child_(std::move(child)) {}
    void release() noexcept;

    SandboxKind kind_;
    platform::LimitedJob job_;  // declared first: closed after the child is reaped
    platform::ChildProcess child_;
};

// Starts the program in the application sandbox, in a job with the request's
// limits. Errors:
//   "AppContainer недоступен: " + cause        bwrap missing or refused here
//   "AppContainer не запустил процесс: " + cause  program or folder missing, start failed
//   the job's own text
Result<SandboxedChild> spawn_in_app_container(const SandboxRequest& request);

// Starts the program in a job with the request's limits, in the working
// folder. Errors: the job's text; "не удалось запустить процесс: " + cause.
Result<SandboxedChild> spawn_in_job_object(const SandboxRequest& request);

struct ConfinedStart {
    SandboxedChild child;
    // Why the sandbox was not used (empty when it was); callers log it with
    // their own warning.
    std::string fallback_error;
};

// The sandbox when it can be built, else the job-object kind.
Result<ConfinedStart> spawn_sandboxed(const SandboxRequest& request);

}  // namespace kelno
