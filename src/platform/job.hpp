#pragma once
// Limited jobs: a group of processes with a memory limit, a process limit and
// a CPU cap, ended together.
//
// Process-wide state, kept out of the application on purpose: the counter
// that names job cgroups (names must be unique within the process) and the
// once-per-process sweep of cgroups that crashed runs left behind (it is about
// the machine, not about an application or an account).
//
// How each limit is enforced here, and reported in JobEnforcement, since not
// every machine allows all of it:
//   - memory of each process: RLIMIT_DATA (soft and hard) set in the child
//     before its program runs, so an allocation above the limit fails in the
//     process itself. Always applied.
//   - memory of the whole job, number of processes, CPU cap: a cgroup of the
//     job's own, created under this program's cgroup and removed with the
//     job. cgroup v2 is used for each controller that this program's cgroup
//     delegates to its children; otherwise the v1 hierarchy of that
//     controller when it is mounted and writable. The memory limit includes
//     swap where the kernel accounts it. The pids controller counts threads
//     as well as processes, so a job's threads share `max_processes`. The
//     CPU cap is a share of all online CPUs.
//     Nothing counts processes per job without a cgroup (RLIMIT_NPROC counts
//     every process of the user, so it is not used).
//   - membership and ending: every child started in the job joins the job's
//     cgroups before its program runs, and gets a process group of its own.
//     Ending the job kills the cgroup (cgroup.kill on v2, each listed process
//     on v1) and every member's process group, so a descendant that left the
//     group is still reached when a cgroup exists.
//
// Dropping a LimitedJob ends every process still in it and removes its
// cgroups.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/result.hpp"
#include "platform/process.hpp"

namespace kelno::platform {

struct JobLimits {
    std::uint64_t memory_mb = 2048;    // per process and for the whole job, 128..32768
    std::uint32_t cpu_percent = 50;    // share of all CPU time, 1..100
    std::uint32_t max_processes = 16;  // alive at once, 1..128
};

// Memory at most 128 becomes 128, above 32768 becomes 32768; CPU 0 becomes 1,
// above 100 becomes 100; processes 0 becomes 1, above 128 becomes 128.
JobLimits clamp_job_limits(JobLimits limits);

// What the system enforces for one job.
struct JobEnforcement {
    bool memory_per_process = false;  // RLIMIT_DATA on every process
    bool memory_total = false;        // cgroup memory limit over the job
    bool process_count = false;       // cgroup pids limit (threads count too)
    bool cpu = false;                 // cgroup CPU quota
    bool cgroup_kill = false;         // ending reaches processes that left their group
    std::string cgroup;               // the job's cgroup folders, blank-separated ("" for none)

    // One line for logs: which mechanism serves each limit, or "none".
    std::string describe() const;
};

struct JobOptions {
    bool use_cgroups = true;        // false: process groups and rlimits only
    std::uint32_t extra_tasks = 0;  // added to the pids limit for helper processes (the sandbox's own)
};

class LimitedJob {
public:
    LimitedJob(LimitedJob&&) noexcept;
    LimitedJob& operator=(LimitedJob&&) noexcept;
    LimitedJob(const LimitedJob&) = delete;
    LimitedJob& operator=(const LimitedJob&) = delete;
    ~LimitedJob();

    // The clamped limits that were asked for.
    std::uint64_t memory_mb = 0;
    std::uint32_t cpu_percent = 0;
    std::uint32_t max_processes = 0;
    bool cpu_capped = false;  // the CPU cap is in force

    const JobEnforcement& enforced() const noexcept;

    // Starts `spec` inside the job: the child joins the job's cgroups and
    // takes its memory limit before its program runs. Errors as
    // spawn_process.
    Result<ChildProcess> start(const ProcessSpec& spec);

    // Ends every process in the job. Members are reported as ended by this
    // program (exit code 1). Never fails.
    void terminate() noexcept;

    struct Impl;

private:
    friend Result<LimitedJob> create_limited_job(JobLimits, JobOptions);
    explicit LimitedJob(std::unique_ptr<Impl> impl);
    void close() noexcept;
    std::unique_ptr<Impl> impl_;
};

// Ends the processes of job cgroups left by an earlier run of this program
// that ended without closing its jobs (killed, crashed), and removes those
// cgroups. Runs by itself before the first job of a run.
void sweep_stale_job_cgroups();

// A job with the clamped `limits`. Limits the system does not offer are
// reported, not failed: enforced() tells which are in force.
Result<LimitedJob> create_limited_job(JobLimits limits, JobOptions options = {});

}  // namespace kelno::platform
