/*
 * Tests run_captured and the limited-job helpers. Commands run through /bin/sh with a time limit
 * and JobLimits. The result carries capped, decoded output and error text, the exit code, timing,
 * and an enforced record of which limits took effect. Runs are checked with and without cgroups;
 * where the machine lacks a writable cgroup, tests skip or expect only what enforced reports.
 * Leftover processes are traced by a unique marker passed to sleep, via gone_within and
 * processes_with, and killed afterwards so one case cannot disturb the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/helpers.hpp"
#include "platform/process_runner.hpp"

namespace kelno {
namespace {

using namespace std::chrono_literals;
using platform::JobLimits;
using platform::ProcessSpec;
using test::gone_within;
using test::marker;

// Starts "sleep <m>" in a session of its own and waits until it is there.
std::string escaped_sleep(const std::string& m) {
    // $! is setsid's pid; the loop spins until field 6 of /proc/$!/stat, the session id, equals
    // that pid, so the new session exists before the script goes on.
    return "setsid sleep " + m + " & while [ \"$(cut -d' ' -f6 /proc/$!/stat)\" != $! ]; do :; done; ";
}

ProcessSpec sh(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    return spec;
}

// Cgroups turned off, leaving only the per-process limits in force.
RunOptions no_cgroups() {
    RunOptions o;
    o.job.use_cgroups = false;
    return o;
}

// UTF-8 bytes of U+FFFD, the replacement character the captured text uses for bytes that do not
// decode.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(RunCaptured, OutputIsCappedDecodedAndExitCodePasses) {
    // The cap is 262144 bytes. 307200 bytes are cut to it and flagged, while exactly 262144 is not
    // flagged. With 262143 bytes plus a two-byte sequence, only the first byte of the sequence
    // fits; it decodes as one replacement character and the output is flagged.
    const struct {
        const char* name;
        std::string script;
        std::string out;
        bool truncated;
        int code;
    } cases[] = {
        {"300 KiB, cut at the cap", "head -c 307200 /dev/zero | tr '\\0' a", std::string(262144, 'a'), true,
         0},
        {"exactly the cap", "head -c 262144 /dev/zero | tr '\\0' a", std::string(262144, 'a'), false, 0},
        {"a character cut by the cap", "head -c 262143 /dev/zero | tr '\\0' a; printf '\\320\\226'",
         std::string(262143, 'a') + kFffd, true, 0},
        {"invalid bytes", "printf 'a\\377b\\300\\n'", "a" + kFffd + "b" + kFffd + "\n", false, 0},
        {"exit code", "echo out; echo err >&2; exit 3", "out\n", false, 3},
    };
    for (const auto& c : cases) {
        auto run = run_captured(sh(c.script), 10s, JobLimits{});
        ASSERT_TRUE(run) << c.name << ": " << run.error();
        EXPECT_EQ(run->stdout_text, c.out) << c.name;
        EXPECT_EQ(run->stdout_truncated, c.truncated) << c.name;
        EXPECT_EQ(run->exit_code, c.code) << c.name;
        EXPECT_FALSE(run->timed_out) << c.name;
        EXPECT_FALSE(run->stderr_truncated) << c.name;
    }
    // Standard error is captured apart from output; checked once outside the loop.
    auto run = run_captured(sh("echo out; echo err >&2; exit 3"), 10s, JobLimits{});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stderr_text, "err\n");
}

TEST(RunCaptured, StartFailuresAreErrors) {
    ProcessSpec missing;
    missing.program = "/nonexistent/program";
    ProcessSpec bad_cwd = sh("true");
    bad_cwd.cwd = "/nonexistent/folder";
    ProcessSpec not_in_path;
    not_in_path.program = "kelno-no-such-program";
    // A missing program, a missing working folder and a bare name found nowhere all fail with
    // ENOENT and give no run result.
    for (const auto& spec : {missing, bad_cwd, not_in_path}) {
        auto run = run_captured(spec, 5s, JobLimits{});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), "не удалось запустить процесс: No such file or directory (os error 2)");
    }
}

TEST(RunCaptured, ChildGetsNullInputItsEnvironmentAndNoStrayDescriptors) {
    // A descriptor of this program without close-on-exec must not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    // dup2 gives descriptor 77 without close-on-exec, so only the runner's own closing can keep it
    // from the child.
    ASSERT_GE(stray, 0);
    ASSERT_EQ(::dup2(stray, 77), 77);
    // cat reads standard input to its end: with null input it prints nothing and ends at once.
    ProcessSpec spec =
        sh("cat; echo \"[$KELNO_PROBE][${HOME-unset}]\"; pwd; "
           "if [ -e /proc/$$/fd/77 ]; then echo leaked; else echo clean; fi");
    // A value sets a variable and nullopt removes it from the child's environment, so
    // ${HOME-unset} prints unset.
    spec.env = {{"KELNO_PROBE", "yes"}, {"HOME", std::nullopt}};
    spec.cwd = "/usr";
    auto run = run_captured(spec, 5s, JobLimits{});
    ::close(77);
    ::close(stray);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "[yes][unset]\n/usr\nclean\n");
}

TEST(RunCaptured, TimeOutEndsTheWholeTree) {
    // Children in the group, a grandchild holding the pipe, and one that left
    // the group with setsid: all must be gone, with or without cgroups.
    for (bool cgroups : {true, false}) {
        const std::string m = marker();
        // A background child, a grandchild from a subshell and a process in its own session, while
        // the final sleep keeps the shell alive past the 400 ms limit.
        const std::string script =
            "sleep " + m + " & (sleep " + m + " &) ; " + escaped_sleep(m) + "echo started; sleep " + m;
        RunOptions options = cgroups ? RunOptions{} : no_cgroups();
        const auto before = std::chrono::steady_clock::now();
        auto run = run_captured(sh(script), 400ms, JobLimits{}, options);
        const auto took = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->timed_out) << "cgroups " << cgroups;
        // A timed-out run reports exit code 1.
        EXPECT_EQ(run->exit_code, 1) << "cgroups " << cgroups;
        EXPECT_EQ(run->stdout_text, "started\n");
        EXPECT_GE(run->duration_ms, 400u);
        // Far below the sleeps' own time; loose enough for a busy machine.
        EXPECT_LT(took, 5s) << "cgroups " << cgroups;
        // kill_leftovers runs after a pass as well, so sleeps from one loop cannot count in the
        // next.
        EXPECT_TRUE(gone_within(m)) << "cgroups " << cgroups << ": left " << test::processes_with(m).size();
        test::kill_leftovers(m);
    }
}

TEST(RunCaptured, ZeroTimeLimitEndsARunningProgram) {
    const std::string m = marker();
    // A zero limit is not read as "no limit": the sleep is ended as timed out.
    auto run = run_captured(sh("sleep " + m), 0s, JobLimits{});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_TRUE(gone_within(m));
}

TEST(RunCaptured, BackgroundProcessHoldingThePipeDoesNotHoldUpTheRun) {
    // The program exits at once; what it left behind keeps standard output
    // open. A process still in its group is ended at once (the long grace
    // would show a wait); one that left the group is reached only through a
    // cgroup, else the readers give up after the grace.
    const struct {
        bool escaped, cgroups;
        std::chrono::milliseconds grace;
    } cases[] = {
        {false, true, 10s},
        {false, false, 10s},
        {true, true, 300ms},
        {true, false, 300ms},
    };
    for (const auto& c : cases) {
        const std::string m = marker();
        RunOptions options = c.cgroups ? RunOptions{} : no_cgroups();
        options.drain_grace = c.grace;
        const auto before = std::chrono::steady_clock::now();
        auto run = run_captured(sh((c.escaped ? escaped_sleep(m) : "sleep " + m + " & ") + "echo done"), 10s,
                                JobLimits{}, options);
        const auto took = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(run) << run.error();
        EXPECT_FALSE(run->timed_out);
        EXPECT_EQ(run->exit_code, 0);
        EXPECT_EQ(run->stdout_text, "done\n");
        EXPECT_LT(took, 5s) << "escaped " << c.escaped << ", cgroups " << c.cgroups;  // below the 10 s grace
        // An escaped sleep is reachable only through the cgroup kill; without it the sleep
        // survives and the test expects that.
        const bool reachable = !c.escaped || run->enforced.cgroup_kill;
        EXPECT_EQ(gone_within(m, 300ms), reachable) << "escaped " << c.escaped << ", cgroups " << c.cgroups;
        test::kill_leftovers(m);
    }
}

TEST(RunCaptured, MemoryLimitMakesLargeAllocationsFail) {
    if (test::python().empty()) GTEST_SKIP() << "needs /usr/bin/python3";
    const struct {
        int mib;
        bool fits;
    } cases[] = {{32, true}, {512, false}};
    for (const auto& c : cases) {
        ProcessSpec spec;
        spec.program = test::python();
        spec.args = {"-c", "b = bytearray(" + std::to_string(c.mib) + " * 1024 * 1024); print(len(b))"};
        auto run = run_captured(spec, 20s, JobLimits{.memory_mb = 128});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->enforced.memory_per_process);
        if (c.fits) {
            EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
        } else {
            EXPECT_NE(run->exit_code, 0);
            EXPECT_NE(run->stderr_text.find("MemoryError"), std::string::npos) << run->stderr_text;
        }
    }
}

TEST(RunCaptured, ForkBombNeverExceedsTheProcessLimit) {
    if (test::python().empty()) GTEST_SKIP() << "needs /usr/bin/python3";
    // Forks until the system refuses, then reports how many it got; every
    // child sleeps, so they are all alive at once.
    ProcessSpec spec;
    spec.program = test::python();
    spec.args = {"-c",
                 "import os, time\n"
                 "n = 0\n"
                 "while n < 100:\n"
                 "    try:\n"
                 "        pid = os.fork()\n"
                 "    except OSError:\n"
                 "        break\n"
                 "    if pid == 0:\n"
                 "        time.sleep(30)\n"
                 "        os._exit(0)\n"
                 "    n += 1\n"
                 "print(n)\n"};
    auto run = run_captured(spec, 20s, JobLimits{.max_processes = 6});
    ASSERT_TRUE(run) << run.error();
    // The process count needs the pids controller; without it nothing caps the forks, so the check
    // is skipped.
    if (!run->enforced.process_count) {
        GTEST_SKIP() << "no writable cgroup with the pids controller here, so nothing limits the "
                        "number of processes of a job: "
                     << run->enforced.describe();
    }
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    const int children = std::stoi(run->stdout_text);
    EXPECT_GE(children, 1);
    EXPECT_LE(children + 1, 6);  // the program and its children
}

TEST(RunCaptured, StatusSaysWhatWasEnforcedAndNoCgroupStays) {
    auto without = run_captured(sh("true"), 5s, JobLimits{}, no_cgroups());
    ASSERT_TRUE(without) << without.error();
    // Without cgroups only the per-process memory limit is in force and no cgroup folder is
    // recorded.
    EXPECT_TRUE(without->enforced.memory_per_process);
    EXPECT_FALSE(without->enforced.memory_total);
    EXPECT_FALSE(without->enforced.process_count);
    EXPECT_FALSE(without->enforced.cpu);
    EXPECT_FALSE(without->enforced.cgroup_kill);
    EXPECT_EQ(without->enforced.cgroup, "");

    auto with = run_captured(sh("true"), 5s, JobLimits{});
    ASSERT_TRUE(with) << with.error();
    const auto& e = with->enforced;
    // A cgroup folder is recorded exactly when some cgroup feature is in force.
    EXPECT_EQ(e.cgroup.empty(), !(e.memory_total || e.process_count || e.cpu || e.cgroup_kill))
        << e.describe();
    std::string folders = e.cgroup;
    // cgroup lists folders separated by spaces. Each pass takes the text up to the next space and
    // erases it with that space, or erases the rest when no space is left. Every folder must be
    // gone once the run ends.
    for (std::size_t at; !folders.empty(); folders.erase(0, at == std::string::npos ? at : at + 1)) {
        at = folders.find(' ');
        const std::string folder = folders.substr(0, at);
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    }
}

TEST(LimitedJob, CgroupsLeftByAnEndedRunAreSwept) {
    // This job is made only to learn the cgroup parent folder; it stays alive for the whole test,
    // so its own folder must survive the sweep.
    auto job = platform::create_limited_job(JobLimits{});
    ASSERT_TRUE(job) << job.error();
    const std::string cgroups = job->enforced().cgroup;
    if (cgroups.empty()) GTEST_SKIP() << "no writable cgroup here: " << job->enforced().describe();
    const std::filesystem::path parent =
        std::filesystem::path(cgroups.substr(0, cgroups.find(' '))).parent_path();

    // Job folders of a run whose process is gone, one with a process still
    // in it, and one of this run that must stay.
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // Counting down from pid_max - 1 finds a pid with no /proc entry, so folders named after it
    // belong to a run whose process is gone.
    long gone = pid_max - 1;
    while (std::filesystem::exists("/proc/" + std::to_string(gone))) --gone;
    // Names follow kelno-job-<pid>-<n>; stale will hold a live process, stale_empty stays empty.
    const auto stale = parent / ("kelno-job-" + std::to_string(gone) + "-0");
    const auto stale_empty = parent / ("kelno-job-" + std::to_string(gone) + "-1");
    const std::string m = marker();
    ProcessSpec spec;
    spec.program = "sleep";
    spec.args = {m};
    auto left = platform::spawn_process(spec);
    ASSERT_TRUE(left) << left.error();
    // Other test programs running beside this one sweep the same parent
    // folder when they make their first job, so the folders may vanish
    // under us: make them again until the process is in.
    bool moved = false;
    for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
        std::error_code ec;
        std::filesystem::create_directory(stale, ec);
        std::filesystem::create_directory(stale_empty, ec);
        std::ofstream(stale / "cgroup.procs") << left->pid() << std::flush;
        std::string listed;
        std::getline(std::ifstream(stale / "cgroup.procs"), listed);
        // Reading cgroup.procs back confirms the move, since the write can fail unseen when the
        // folder vanished or the kernel refused it.
        moved = listed == std::to_string(left->pid());
    }
    if (!moved) {
        left->kill();
        (void)left->wait();
        std::error_code ec;
        std::filesystem::remove(stale, ec);
        std::filesystem::remove(stale_empty, ec);
        GTEST_SKIP() << "this machine does not let a process be moved into " << stale;
    }

    // The sweep must end what sits in stale folders and remove them, while leaving this run's own
    // folder.
    platform::sweep_stale_job_cgroups();
    EXPECT_TRUE(gone_within(m));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(stale_empty));
    for (const auto& own :
         {parent / std::filesystem::path(cgroups.substr(0, cgroups.find(' '))).filename()}) {
        EXPECT_TRUE(std::filesystem::exists(own)) << own;
    }
    // Cleanup runs after a pass too; kill and remove may find nothing left.
    left->kill();
    (void)left->wait();
    std::error_code ec;
    std::filesystem::remove(stale, ec);
    std::filesystem::remove(stale_empty, ec);
}

TEST(JobLimitsClamp, ClampsEachLimitToItsRange) {
    const struct {
        JobLimits in, out;
    } cases[] = {
        {{0, 0, 0}, {128, 1, 1}},
        {{128, 1, 1}, {128, 1, 1}},
        {{129, 100, 128}, {129, 100, 128}},
        {{40000, 101, 500}, {32768, 100, 128}},
    };
    // Fields are memory_mb, cpu_percent and max_processes in that order; the cases show the bounds
    // memory 128 to 32768, cpu 1 to 100, and processes 1 to 128.
    for (const auto& c : cases) {
        const auto got = platform::clamp_job_limits(c.in);
        EXPECT_EQ(got.memory_mb, c.out.memory_mb);
        EXPECT_EQ(got.cpu_percent, c.out.cpu_percent);
        EXPECT_EQ(got.max_processes, c.out.max_processes);
    }
    // A failed source gives the defaults 2048 MiB, 50 % and 16 processes; given values are
    // clamped, so 0 % becomes 1 and 500 processes become 128.
    const auto defaults = sandbox_limits(fail("требуется вход в Kelno"));
    EXPECT_EQ(defaults.memory_mb, 2048u);
    EXPECT_EQ(defaults.cpu_percent, 50u);
    EXPECT_EQ(defaults.max_processes, 16u);
    const auto read = sandbox_limits(JobLimits{4096, 0, 500});
    EXPECT_EQ(read.memory_mb, 4096u);
    EXPECT_EQ(read.cpu_percent, 1u);
    EXPECT_EQ(read.max_processes, 128u);
}

}  // namespace
}  // namespace kelno
