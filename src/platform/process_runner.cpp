/*
 * Runs one outside program to its end inside a limited job and gathers both of its output streams.
 * run_captured forces the stream, death and drop settings, creates the job and a ReadCancel, and
 * starts the child through the job. Each pipe then goes to its own reader thread, which fills a
 * CappedOutput slot in a shared Readers. The function polls the child until it ends or the time
 * limit passes. It then terminates whatever is left in the job, gives the readers drain_grace to
 * finish before cancelling them, joins both, and copies the slots into a CapturedRun.
 * sandbox_limits picks job limits from the gate configuration or falls back to the defaults.
 */
#include "platform/process_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/thread.hpp"
#include "platform/pipe_reader.hpp"

namespace kelno {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The two output readers of one run and when they are done.
struct Readers {
    std::mutex m;
    std::condition_variable cv;
    // Counts the reader threads that have called done(); 2 means both pipes are finished.
    int finished = 0;
    CappedOutput out, err;

    void done() {
        std::lock_guard lock(m);
        ++finished;
        cv.notify_all();
    }
    void wait(milliseconds grace, const ReadCancel& cancel) {
        std::unique_lock lock(m);
        // If both readers have not finished within grace, the token is fired so their blocking
        // reads return; the caller still joins them afterwards.
        if (!cv.wait_for(lock, grace, [&] { return finished == 2; })) cancel.cancel();
    }
};

Result<Thread> start_reader(const char* name, platform::UniqueFd fd, CappedOutput& slot,
                            const std::shared_ptr<Readers>& readers, const ReadCancel& cancel) {
    // slot and cancel are captured by reference: run_captured joins the thread before the Readers
    // and ReadCancel they point into go away, while readers is held as a shared_ptr copy.
    return spawn_thread(name, [fd = std::move(fd), &slot, readers, &cancel]() mutable {
        try {
            slot = read_pipe_capped(std::move(fd), kCapturedOutputBytes, &cancel);
        } catch (...) {
            slot = {};  // out of memory: the output is lost, the run is not
        }
        // done() runs on every path, the failed read included, so finished can reach 2 and wait()
        // does not sit out the whole grace.
        readers->done();
    });
}

}  // namespace

Result<CapturedRun> run_captured(platform::ProcessSpec command, std::chrono::nanoseconds time_limit,
                                 platform::JobLimits limits, const RunOptions& options) {
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    command.die_with_parent = true;
    command.kill_on_drop = true;

    KELNO_ASSIGN_OR_RETURN(auto job, platform::create_limited_job(limits, options.job));
    auto cancel = ReadCancel::make();
    if (!cancel) return fail("не удалось запустить процесс: " + cancel.error());

    const auto start = Clock::now();
    auto child = job.start(command);
    if (!child) return fail("не удалось запустить процесс: " + child.error());

    // From here on every way out ends the process (the job and the child end
    // theirs when dropped); the readers are always joined before `readers`
    // and `cancel` go away.
    auto readers = std::make_shared<Readers>();
    auto out_reader = start_reader("kelno-run-out", child->take_stdout(), readers->out, readers, *cancel);
    // Starts as an error so that, when the stdout reader could not start, the stderr reader is
    // never started and the check below sees the failure.
    Result<Thread> err_reader = fail(std::string());
    if (out_reader) {
        err_reader = start_reader("kelno-run-err", child->take_stderr(), readers->err, readers, *cancel);
    }
    // Tree first, then job, then the child: once the child dies, descendants that left its group
    // can no longer be found through it. The bounded wait keeps an error path from blocking
    // indefinitely, and cancelling lets the readers return.
    const auto stop_all = [&] {
        child->kill_tree();
        job.terminate();
        child->kill();
        (void)child->wait_for(milliseconds(1000));
        cancel->cancel();
    };
    if (!out_reader || !err_reader) {
        stop_all();
        return fail("не удалось запустить поток чтения вывода: " +
                    (out_reader ? err_reader.error() : out_reader.error()));
    }

    platform::ExitStatus status;
    bool timed_out = false;
    for (;;) {
        auto st = child->try_wait();
        if (!st) {
            stop_all();
            return fail(st.error());
        }
        if (*st) {
            status = **st;
            break;
        }
        const auto elapsed = Clock::now() - start;
        if (elapsed >= time_limit) {
            child->kill_tree();
            job.terminate();
            child->kill();
            auto ended = child->wait();
            if (!ended) {
                cancel->cancel();
                return fail(ended.error());
            }
            status = *ended;
            timed_out = true;
            break;
        }
        // Rounded up so that less than a millisecond left still waits 1 ms rather than spinning:
        // limit 100 ms and elapsed 99.4 ms give 1 ms, while elapsed 60 ms gives 40 ms, and with a
        // 25 ms poll interval the wait is 25 ms.
        const auto left = std::chrono::ceil<milliseconds>(time_limit - elapsed);
        (void)child->wait_for(std::min(options.poll_interval, left));
    }
    const auto duration = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

    // What the process left behind goes now, not when the job closes: it may
    // hold the output pipes open.
    job.terminate();
    // Both readers are joined right after this wait, so neither may be cancelled after the point
    // where `readers` and `cancel` go away.
    readers->wait(options.drain_grace, *cancel);
    out_reader->join();
    err_reader->join();

    CapturedRun run;
    run.stdout_text = std::move(readers->out.text);
    run.stdout_truncated = readers->out.truncated;
    run.stderr_text = std::move(readers->err.text);
    run.stderr_truncated = readers->err.truncated;
    run.exit_code = status.code;
    run.duration_ms = static_cast<std::uint64_t>(duration.count());
    run.timed_out = timed_out;
    run.enforced = job.enforced();
    return run;
}

platform::JobLimits sandbox_limits(const Result<platform::JobLimits>& gate_sandbox) {
    // A configuration that failed to load falls back to default-constructed JobLimits; a loaded
    // section is clamped first.
    if (!gate_sandbox) return platform::JobLimits{};
    return platform::clamp_job_limits(*gate_sandbox);
}

}  // namespace kelno
