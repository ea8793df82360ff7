#pragma once
// One-shot runs of an outside program to its end, with both output streams
// captured, inside a limited job, and with a time limit after which the whole
// process tree is ended. Used by the agent's shell tool, the Python Gate's
// one-shot runs and the creation of per-skill virtual environments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/result.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"

namespace kelno {

struct CapturedRun {
    std::string stdout_text;  // the first 262144 bytes of standard output, decoded lossily
    std::string stderr_text;  // the same for standard error
    // Always present in a result of run_captured. A process ended by the time
    // limit reports 1; one ended by some other signal 128 + the signal.
    std::optional<std::int32_t> exit_code;
    std::uint64_t duration_ms = 0;  // from just before the start until the process had ended
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool timed_out = false;
    platform::JobEnforcement enforced;  // which limits were in force for the run
};

struct RunOptions {
    std::chrono::milliseconds poll_interval{25};
    // After the run has ended and the rest of its job was killed, how long a
    // process outside the job's reach (no cgroup, left its process group)
    // may keep the output pipes open before the readers stop anyway.
    std::chrono::milliseconds drain_grace{1000};
    platform::JobOptions job;
};

// Runs `command` (program, arguments, working folder and environment as the
// caller prepared them; its standard streams are replaced: input from the
// null device, output and error through pipes) in a job with `limits`, and
// blocks until it has ended. Callers on the asynchronous runtime run it on
// the blocking pool.
//
// At the time limit the process tree is stopped and killed, then everything
// left in the job, then the process itself, and the run is marked timed out.
// (The tree goes first: once the process dies, descendants that left its
// process group can no longer be found through it.) After the process has
// ended, whatever it left in its job is ended before the outputs are
// collected, so a background process that still holds a pipe does not hold up
// the run.
//
// Errors: the job's text; "не удалось запустить процесс: " + cause;
// "не удалось запустить поток чтения вывода: " + cause; the system's cause
// alone when waiting for the process fails. The process is ended before any
// error that follows its start.
Result<CapturedRun> run_captured(platform::ProcessSpec command, std::chrono::nanoseconds time_limit,
                                 platform::JobLimits limits, const RunOptions& options = {});

// The limits for confined children: the sandbox section of the Python Gate
// configuration clamped, or the defaults 2048 MiB, 50 % and 16 processes when
// the configuration could not be loaded (nobody signed in, damaged file).
platform::JobLimits sandbox_limits(const Result<platform::JobLimits>& gate_sandbox);

}  // namespace kelno
