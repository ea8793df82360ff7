#include "platform/sandbox.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/helpers.hpp"
#include "platform/pipe_reader.hpp"
#include "platform/sandboxed_child.hpp"

namespace kelno {
namespace {

using namespace std::chrono_literals;
using test::gone_within;
using test::marker;
using test::TempDir;

struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs the request's child to its end and collects its output.
Outcome finish(SandboxedChild& child) {
    child.take_stdin();  // end of input
    auto err_fd = child.take_stderr();
    Outcome o;
    std::thread err_reader([&] { o.err = read_pipe_capped(std::move(err_fd)).text; });
    o.out = read_pipe_capped(child.take_stdout()).text;
    err_reader.join();
    for (int i = 0; i < 500; ++i) {
        auto st = child.try_wait();
        if (st && *st) {
            o.code = (*st)->code;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return o;
}

SandboxRequest sh_request(const std::filesystem::path& work, const std::string& script) {
    SandboxRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    r.working_dir = work;
    return r;
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto ok = platform::check_sandbox_available("bwrap", false); !ok) {
            GTEST_SKIP() << "bwrap cannot build a sandbox on this machine: " << ok.error();
        }
    }
    TempDir work, outside, extra;
};

TEST_F(Sandbox, SeesOnlyItsBindsAndWritesOnlyItsWorkingFolder) {
    std::ofstream(outside.path / "secret") << "hidden";
    std::ofstream(extra.path / "shared") << "visible";
    const struct {
        const char* name;
        std::string script;
        int code;
        std::string out;
    } cases[] = {
        {"writes its working folder", "echo made > note && cat note && pwd", 0,
         "made\n" + work.path.string() + "\n"},
        {"cannot read outside its binds", "cat " + (outside.path / "secret").string(), 1, ""},
        {"reads an extra read-only folder", "cat " + (extra.path / "shared").string(), 0, "visible"},
        {"cannot write there", "echo x > " + (extra.path / "new").string(), 2, ""},
        {"no home", "ls /root /home 2>/dev/null | wc -l", 0, "0\n"},
    };
    for (const auto& c : cases) {
        auto r = sh_request(work.path, c.script);
        r.read_only = {extra.path};
        auto child = spawn_in_app_container(r);
        ASSERT_TRUE(child) << c.name << ": " << child.error();
        EXPECT_EQ(child->kind(), SandboxKind::app_container);
        const Outcome o = finish(*child);
        EXPECT_EQ(o.code, c.code) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, c.out) << c.name;
    }
    std::ifstream note(work.path / "note");
    std::string text;
    std::getline(note, text);
    EXPECT_EQ(text, "made");
    EXPECT_FALSE(std::filesystem::exists(extra.path / "new"));
}

TEST_F(Sandbox, NoNetworkUnlessAllowed) {
    if (test::python().empty()) GTEST_SKIP() << "needs /usr/bin/python3";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    for (bool allowed : {false, true}) {
        SandboxRequest r;
        r.program = test::python();
        r.args = {"-c", "import socket; socket.create_connection(('127.0.0.1', " + port +
                            "), 2); print('connected')"};
        r.working_dir = work.path;
        r.allow_network = allowed;
        auto child = spawn_in_app_container(r);
        ASSERT_TRUE(child) << child.error();
        const Outcome o = finish(*child);
        EXPECT_EQ(o.code == 0, allowed) << "allowed " << allowed << ": " << o.err;
        EXPECT_EQ(o.out == "connected\n", allowed) << o.out;
    }
    ::close(listener);
}

TEST_F(Sandbox, KillReturnsQuicklyAndLeavesNothing) {
    const std::string m = marker();
    auto child = spawn_in_app_container(
        sh_request(work.path, "trap '' TERM; sleep " + m + " & sleep " + m + "; sleep " + m));
    ASSERT_TRUE(child) << child.error();
    // Both sleeps are running inside ("sleep", NUL, marker in /proc/<pid>/cmdline).
    const std::string sleeping = std::string("sleep") + '\0' + m;
    for (int i = 0; i < 200 && test::processes_with(sleeping).size() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(test::processes_with(sleeping).size(), 2u);
    const auto before = std::chrono::steady_clock::now();
    child->kill();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    auto st = child->try_wait();
    ASSERT_TRUE(st && *st);
    child->kill();  // again: nothing happens
    EXPECT_TRUE(gone_within(m));
    test::kill_leftovers(m);
}

TEST(SandboxFallback, MissingBwrapGivesTheJobObjectKind) {
    TempDir work;
    auto r = sh_request(work.path, "echo fallback; pwd");
    r.bwrap = "/nonexistent/bwrap";
    auto started = spawn_sandboxed(r);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->child.kind(), SandboxKind::job_object);
    EXPECT_EQ(sandbox_kind_text(started->child.kind()), "job-object");
    EXPECT_EQ(started->fallback_error, "AppContainer недоступен: No such file or directory (os error 2)");
    const Outcome o = finish(started->child);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "fallback\n" + work.path.string() + "\n");
}

TEST(SandboxFallback, StartErrors) {
    TempDir work;
    SandboxRequest missing_program = sh_request(work.path, "true");
    missing_program.program = "/nonexistent/tool";
    auto strong = spawn_in_app_container(missing_program);
    ASSERT_FALSE(strong);
    EXPECT_EQ(strong.error(), "AppContainer не запустил процесс: No such file or directory (os error 2)");
    auto weak = spawn_sandboxed(missing_program);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error(), "не удалось запустить процесс: No such file or directory (os error 2)");
}

TEST(SandboxFallback, JobObjectKindKillEndsItsTree) {
    TempDir work;
    const std::string m = marker();
    auto child = spawn_in_job_object(
        sh_request(work.path, "trap '' TERM; setsid sleep " + m + " & sleep " + m + " & sleep " + m));
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    child->kill();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_TRUE(gone_within(m));
    test::kill_leftovers(m);
}

}  // namespace
}  // namespace kelno
