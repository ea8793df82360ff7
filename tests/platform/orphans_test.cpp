// The orphan sweeper: which web helpers count as ours and orphaned, and a
// real sweep over processes that look like WebKit's helpers.

#include "platform/orphans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.hpp"
#include "platform/helpers.hpp"
#include "platform/process.hpp"

namespace kelno::test {
namespace {

// The user id the sweep is asked about; the "another user's helper" case gives its helper 1001 so
// that it differs from this.
constexpr uid_t me = 1000;

// Each case adds its helper to the other entries and expects orphaned_webviews to return either
// just the helper's pid (900) or nothing. The expected cases show what counts as orphaned: the
// exact name WebKitWebProcess or WebKitNetworkProcess, the given uid, a well-formed mark, and no
// live process that matches the mark by both pid and start tick, whether as the helper's parent or
// anywhere else.
TEST(OrphanedWebviews, OnlyMarkedHelpersWhoseOwnerIsGone) {
    // The cases below bear out the mark's form: "500" alone and "" are rejected, and a pid-500
    // process started at 8000 does not count as the owner.
    constexpr const char* kOwner = "500:7000";  // pid 500, started at tick 7000
    struct Case {
        const char* what;
        ProcessEntry helper;
        std::vector<ProcessEntry> others;
        bool orphaned;
    };
    // Helpers default to parent 1, meaning they have already been re-parented to init. They run as
    // `me`, with pid 900 and start tick 9000, so they never match any owner mark.
    const auto helper = [](const char* name, std::optional<std::string> owner, pid_t ppid = 1,
                           uid_t uid = me) {
        return ProcessEntry{900, ppid, 9000, uid, name, std::move(owner)};
    };
    const ProcessEntry init{1, 0, 1, 0, "systemd", std::nullopt};
    // Same pid and start tick as the mark, so this entry is the owner still running.
    const ProcessEntry owner_alive{500, 1, 7000, me, "kelno", kOwner};
    // Same pid as the mark but a later start tick: the pid was reused, so the owner is gone.
    const ProcessEntry pid_reused{500, 1, 8000, me, "bash", std::nullopt};
    const Case cases[] = {
        {"owner runs", helper("WebKitWebProcess", kOwner, 500), {init, owner_alive}, false},
        {"owner gone, re-parented to init", helper("WebKitWebProcess", kOwner), {init}, true},
        {"owner gone, network helper", helper("WebKitNetworkProcess", kOwner), {init}, true},
        {"owner gone, re-parented to a subreaper",
         helper("WebKitWebProcess", kOwner, 77),
         {init, {77, 1, 50, me, "systemd", std::nullopt}},
         true},
        {"owner's id taken by a later process", helper("WebKitWebProcess", kOwner), {init, pid_reused}, true},
        {"unmarked: another program's helper", helper("WebKitWebProcess", std::nullopt), {init}, false},
        {"marked by another owner that runs",
         helper("WebKitWebProcess", "600:1"),
         {init, {600, 1, 1, me, "kelno", std::nullopt}},
         false},
        {"started by a live process with the same mark (a browser a link opened)",
         helper("WebKitWebProcess", kOwner, 88),
         {init, {88, 1, 8800, me, "epiphany", kOwner}},
         false},
        {"another user's helper", helper("WebKitWebProcess", kOwner, 1, 1001), {init}, false},
        {"not a helper", helper("sleep", kOwner), {init}, false},
        {"name differs in case", helper("webkitwebprocess", kOwner), {init}, false},
        {"name with more", helper("WebKitWebProcess2", kOwner), {init}, false},
        {"malformed mark", helper("WebKitWebProcess", "500"), {init}, false},
        {"empty mark", helper("WebKitWebProcess", ""), {init}, false},
    };
    for (const Case& c : cases) {
        // The helper is appended last, so the entry order in the snapshot differs from case to
        // case only in the entries before it.
        std::vector<ProcessEntry> snapshot = c.others;
        snapshot.push_back(c.helper);
        const std::vector<pid_t> expected =
            c.orphaned ? std::vector<pid_t>{c.helper.pid} : std::vector<pid_t>{};
        EXPECT_EQ(orphaned_webviews(snapshot, me), expected) << c.what;
    }
}

// Processes named like WebKit's web helper: a copy of `sleep` under that name.
class SweepTest : public ::testing::Test {
protected:
    // Copies /bin/sleep under a helper's name, so each process shows WebKitWebProcess as its
    // program. It still takes a marker as its sleep time, which lets processes_with find it.
    void SetUp() override {
        dir_ = make_temp_dir("kelno-sweep");
        ASSERT_FALSE(dir_.empty());
        helper_ = dir_ / "WebKitWebProcess";
        fs::copy_file("/bin/sleep", helper_);
        // Gives the copy execute permission; without it, spawning the helper would fail.
        fs::permissions(helper_, fs::perms::owner_all);
    }

    // Kills every process that carries a recorded marker, including the ones the sweep was
    // expected to spare, so none of them outlive the test.
    void TearDown() override {
        for (const std::string& m : markers_) {
            for (pid_t pid : processes_with(m)) ::kill(pid, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Records the marker so that TearDown can find and kill its processes.
    std::string new_marker() { return markers_.emplace_back(test::marker()); }

    // Every marker names a running process (started, its program in place).
    bool all_running(std::initializer_list<std::string> markers) {
        // Waits for exactly one process per marker, for up to 5 s. Before that point a child may
        // not yet have exec'd, and the sweep could see it under the wrong name or miss it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            bool all = true;
            for (const std::string& m : markers) all = all && processes_with(m).size() == 1;
            if (all) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    fs::path dir_, helper_;
    std::vector<std::string> markers_;
};

TEST_F(SweepTest, EndsAMarkedOrphanAndLeavesOtherProcessesAlone) {
    const std::string orphan = new_marker(), unmarked = new_marker(), not_helper = new_marker(),
                      owned = new_marker();

    // A stand-in for an earlier run of the program: it marks the helpers it
    // starts with itself, then ends without them; they are re-parented.
    platform::ProcessSpec owner;
    owner.program = "/bin/sh";
    // The shell reads its own mark from stdin and passes the helper's path as $0. It starts a
    // marked helper copy (orphan), a marked real sleep (not_helper) and an unmarked helper copy
    // (unmarked).
    owner.args = {"-c",
                  "read mark\n"
                  "KELNO_WEBVIEW_OWNER=\"$mark\" \"$0\" " +
                      orphan +
                      " &\n"
                      "KELNO_WEBVIEW_OWNER=\"$mark\" sleep " +
                      not_helper +
                      " &\n"
                      "\"$0\" " +
                      unmarked + " &\n",
                  helper_.string()};
    // The owner variable is listed with no value, so that only what the script marks explicitly
    // carries a mark.
    owner.env = {{std::string(kWebviewOwnerVariable), std::nullopt}};
    owner.stdin_mode = platform::Stdio::pipe;
    owner.kill_on_drop = false;  // its helpers must outlive it
    auto sh = platform::spawn_process(owner);
    ASSERT_TRUE(sh) << sh.error();
    // The mark names the shell's pid. It is built here because the shell cannot compute it itself,
    // which is why it is sent over stdin.
    const auto mark = webview_owner_mark(static_cast<pid_t>(sh->pid()));
    ASSERT_TRUE(mark);
    {
        platform::UniqueFd in = sh->take_stdin();
        ASSERT_TRUE(platform::write_all(in.get(), *mark + "\n"));
    }
    // Reaping the shell makes its pid and start tick match no live process, so its background
    // children are orphans under the mark.
    ASSERT_TRUE(sh->wait());
    *sh = platform::ChildProcess();  // reaped: its id may now go to anyone

    // A helper whose owner (this test) still runs.
    platform::ProcessSpec live;
    live.program = helper_;
    live.args = {owned};
    // Marked with this test's own pid, so its owner is alive and the sweep must leave it running.
    live.env = {{std::string(kWebviewOwnerVariable), webview_owner_mark(::getpid())}};
    auto live_helper = platform::spawn_process(live);
    ASSERT_TRUE(live_helper) << live_helper.error();

    ASSERT_TRUE(all_running({orphan, unmarked, not_helper, owned}));
    // Sweeps the real process table, not a snapshot.
    sweep_orphan_webviews();

    EXPECT_TRUE(gone_within(orphan)) << "the marked orphan was not ended";
    for (const std::string& m : {unmarked, not_helper, owned}) {
        EXPECT_EQ(processes_with(m).size(), 1u) << "sleep " << m << " was ended";
    }
}

}  // namespace
}  // namespace kelno::test
