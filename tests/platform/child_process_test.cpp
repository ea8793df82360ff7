#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/child_slot.hpp"
#include "platform/helpers.hpp"
#include "platform/pipe_reader.hpp"
#include "platform/process.hpp"

namespace kelno::platform {
namespace {

using namespace std::chrono_literals;
using test::gone_within;
using test::marker;

// Sets the death-test style for one test.
struct DeathTestStyle {
    std::string saved = GTEST_FLAG_GET(death_test_style);
    explicit DeathTestStyle(const char* style) { GTEST_FLAG_SET(death_test_style, style); }
    ~DeathTestStyle() { GTEST_FLAG_SET(death_test_style, saved); }
};

ProcessSpec sh(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    return spec;
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
    // The death signal follows the creating thread; a worker thread that ends
    // must not take its children with it.
    const std::string m = marker();
    Result<ChildProcess> child = fail(std::string("not started"));
    std::thread([&] { child = spawn_process(sh("sleep " + m)); }).join();
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(100ms);
    auto st = child->try_wait();
    ASSERT_TRUE(st) << st.error();
    EXPECT_FALSE(*st) << "the child died with its starting thread";
}

TEST(ChildProcessDeathTest, DoesNotOutliveTheProgram) {
    const DeathTestStyle style("threadsafe");
    // The statement runs in a fresh run of this test binary: hand it the
    // marker through the environment.
    const char* inherited = std::getenv("KELNO_TEST_DEATH_MARKER");
    const std::string m = inherited != nullptr ? inherited : marker();
    ::setenv("KELNO_TEST_DEATH_MARKER", m.c_str(), 1);
    EXPECT_EXIT(
        {
            ProcessSpec spec;
            spec.program = "sleep";
            spec.args = {m};
            auto child = spawn_process(spec);
            if (!child) _exit(2);
            std::this_thread::sleep_for(50ms);
            _exit(0);  // no destructors: only the kernel can end the child now
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("KELNO_TEST_DEATH_MARKER");
    EXPECT_TRUE(gone_within(m));
    test::kill_leftovers(m);
}

TEST(ChildProcessDeathTest, StartsChildrenInAForkWithoutExec) {
    // This process has its spawner thread already; a fork of it has none.
    ASSERT_TRUE(spawn_process(sh("exit 0")));
    const DeathTestStyle style("fast");
    EXPECT_EXIT(
        {
            ::alarm(5);  // a start waiting for the missing thread ends here
            auto child = spawn_process(sh("exit 7"));
            auto st = child ? child->wait() : Result<ExitStatus>(fail(child.error()));
            _exit(st && st->code == 7 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, TreeKillFromAnotherThreadWhileTheOwnerWaits) {
    const std::string m = marker();
    ProcessSpec spec = sh("sleep " + m + " & setsid sleep " + m + " & sleep " + m);
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    const ProcessHandle handle = child->handle();
    std::thread killer([handle] {
        std::this_thread::sleep_for(150ms);
        handle.kill_tree();
    });
    auto st = child->wait();
    killer.join();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(gone_within(m));
    test::kill_leftovers(m);
}

TEST(ChildProcess, ExitStatusAndSignals) {
    const struct {
        std::string script;
        int code, signal;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 42", 42, 0},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL},  // not ended by this program
    };
    for (const auto& c : cases) {
        auto child = spawn_process(sh(c.script));
        ASSERT_TRUE(child) << child.error();
        auto st = child->wait();
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(st->code, c.code) << c.script;
        EXPECT_EQ(st->signal, c.signal) << c.script;
    }
}

TEST(ChildProcess, DroppingTheOwnerEndsTheGroupUnlessAskedNotTo) {
    for (bool kill_on_drop : {true, false}) {
        const std::string m = marker();
        ProcessSpec spec = sh("sleep " + m + " & sleep " + m);
        spec.kill_on_drop = kill_on_drop;
        {
            auto child = spawn_process(spec);
            ASSERT_TRUE(child) << child.error();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(gone_within(m, 300ms), kill_on_drop);
        test::kill_leftovers(m);
    }
}

TEST(ChildSlot, ReplacingOrStoppingEndsTheHeldChildWithItsTree) {
    // A server with a helper in a session of its own, out of the server's
    // process group; it reports once the helper has left the group.
    const auto start_server = [](const std::string& m) {
        ProcessSpec spec = sh("setsid sleep " + m + " & " +
                              "while [ \"$(cut -d' ' -f6 /proc/$!/stat)\" != $! ]; do :; done; " +
                              "echo started; sleep " + m);
        spec.stdout_mode = Stdio::pipe;
        auto child = spawn_process(spec);
        EXPECT_TRUE(child) << child.error();
        const UniqueFd out = child->take_stdout();
        std::string said;
        char c;
        while (said.find('\n') == std::string::npos && ::read(out.get(), &c, 1) == 1) said += c;
        EXPECT_EQ(said, "started\n");
        return std::move(*child);
    };
    ChildSlot slot;
    const std::string first = marker(), second = marker();
    store_child_process(slot, start_server(first));
    store_child_process(slot, start_server(second));
    EXPECT_TRUE(gone_within(first)) << "the replaced server runs on unseen";
    EXPECT_FALSE(gone_within(second, 200ms)) << "the new server was ended";
    EXPECT_TRUE(holds_child_process(slot));

    stop_child_process(slot);
    EXPECT_TRUE(gone_within(second));
    EXPECT_FALSE(holds_child_process(slot));
    stop_child_process(slot);  // an empty slot: nothing happens
    test::kill_leftovers(first);
    test::kill_leftovers(second);
}

TEST(ChildProcess, PipesAndWritingToAGoneReader) {
    ProcessSpec spec = sh("read line; echo \"got $line\"");
    spec.stdin_mode = Stdio::pipe;
    spec.stdout_mode = Stdio::pipe;
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    UniqueFd in = child->take_stdin();
    ASSERT_TRUE(write_all(in.get(), "hello\n"));
    EXPECT_EQ(read_pipe_capped(child->take_stdout()).text, "got hello\n");
    ASSERT_TRUE(child->wait());
    // The child is gone: a write gives EPIPE as a value, and this program lives on.
    auto w = write_all(in.get(), std::string(200000, 'x'));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kelno::platform
