/*
 * Tests the sandboxed launch layer. Requests built by sh_request or by hand go to one of three
 * launchers: spawn_in_app_container, the bwrap kind; spawn_in_job_object, the weaker kind; or
 * spawn_sandboxed, which falls back from the first to the second. finish then drains each child's
 * pipes and collects its exit code. The Sandbox fixture skips each of its tests when
 * check_sandbox_available says bwrap cannot build a sandbox, while the SandboxFallback tests run
 * without that check. The checks cover the paths a child sees and may write, network access, user
 * ids, the allowed environment, start errors and how kill ends a process tree.
 */
#include "platform/sandbox.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/helpers.hpp"
#include "platform/known_folders.hpp"
#include "platform/pipe_reader.hpp"
#include "platform/sandboxed_child.hpp"

namespace kelno {
namespace {

using namespace std::chrono_literals;
using test::gone_within;
using test::marker;
using test::ScopedEnv;
using test::TempDir;

// code stays -1 when finish never sees the child end, so a test expecting 0 or 1 fails instead of
// passing by default.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs the request's child to its end and collects its output.
Outcome finish(SandboxedChild& child) {
    child.take_stdin();  // end of input
    auto err_fd = child.take_stderr();
    Outcome o;
    // stderr is drained on its own thread while this thread reads stdout; reading them one after
    // the other could stall once the child fills the pipe nobody is reading.
    std::thread err_reader([&] { o.err = read_pipe_capped(std::move(err_fd)).text; });
    o.out = read_pipe_capped(child.take_stdout()).text;
    // Joining before the exit-code poll means o.err is complete and no longer written by the
    // thread when o is returned.
    err_reader.join();
    // Polls at most 500 times, 10 ms apart, which is about 5 seconds. The child counts as ended
    // only when both try_wait's outer result and the inner status are set.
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

// The child runs the script through /bin/sh -c in work; callers add binds, network or a bwrap path
// to the returned request afterwards.
SandboxRequest sh_request(const std::filesystem::path& work, const std::string& script) {
    SandboxRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    r.working_dir = work;
    return r;
}

// Reads a whole file into a string; the passwd check uses it to hold the host's /etc/passwd.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This program's environment for the environment tests: secret-looking
// variables and known locale and time-zone values, every other locale
// variable removed so that the expected list is exact.
struct TestEnvironment {
    // Each ScopedEnv is held through unique_ptr, so growing the vector never moves or copies one.
    std::vector<std::unique_ptr<ScopedEnv>> edits;
    TestEnvironment() {
        // Locale names are collected first and removed in a second pass, because unsetting
        // variables while walking environ could change the array being walked.
        std::vector<std::string> locale_names;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // For "LC_ALL=C", find returns 6 and the name is "LC_ALL"; for an entry without '=',
            // npos makes substr keep the whole entry.
            const std::string name = entry.substr(0, entry.find('='));
            if (name.starts_with("LC_") || name == "LANGUAGE") locale_names.push_back(name);
        }
        for (const auto& name : locale_names) edits.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        // Sets the secret-looking names that must not reach the child. LANG is set so that
        // child_environment's removal of it can be seen, and LC_TIME and TZ are set to values the
        // child is expected to receive.
        for (const auto& [name, value] : {std::pair{"KELNO_TEST_SECRET", "hunter2"},
                                          {"OPENAI_API_KEY", "sk-test-0000"},
                                          {"GITHUB_TOKEN", "ghp_test"},
                                          {"LANG", "C.UTF-8"},
                                          {"LC_TIME", "C"},
                                          {"TZ", "UTC"}}) {
            edits.push_back(std::make_unique<ScopedEnv>(name, value));
        }
    }
};

// `env` run as the request's program, with one name of the caller's own and
// LANG taken away; the sorted lines it printed.
std::vector<std::string> child_environment(const std::filesystem::path& work, bool sandboxed) {
    SandboxRequest r;
    r.program = "/usr/bin/env";
    r.working_dir = work;
    // Adds one name of the caller's own and removes LANG through nullopt. The parent had set LANG,
    // so its absence from the output shows the removal took effect.
    r.env = {{"KELNO_SKILL", "notes"}, {"LANG", std::nullopt}};
    // true picks the app_container kind, false the job_object kind.
    auto child = sandboxed ? spawn_in_app_container(r) : spawn_in_job_object(r);
    EXPECT_TRUE(child) << child.error();
    // A failed start returns an empty list, so the caller's comparison fails as well.
    if (!child) return {};
    const Outcome o = finish(*child);
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Sorting makes the comparison independent of the order in which env prints.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What child_environment should print, given the child's HOME and TMPDIR.
std::vector<std::string> expected_environment(const std::string& home, const std::string& tmp) {
    // PATH is expected to follow the host's, or a fixed default when the host has none. The
    // secret-looking names and LANG are absent from the list, so any leak fails the comparison.
    // For example, home "/tmp/home" and tmp "/tmp" give HOME, KELNO_SKILL, LC_TIME, PATH, TMPDIR
    // and TZ once sorted.
    const char* path = std::getenv("PATH");
    std::vector<std::string> lines = {"HOME=" + home, "KELNO_SKILL=notes", "LC_TIME=C",
                                      std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
                                      "TZ=UTC"};
    // An empty tmp means the child should have no TMPDIR at all.
    if (!tmp.empty()) lines.push_back("TMPDIR=" + tmp);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto ok = platform::check_sandbox_available("bwrap", false); !ok) {
            GTEST_SKIP() << "bwrap cannot build a sandbox on this machine: " << ok.error();
        }
    }
    // Fresh folders for each test: work is the child's working folder, outside holds a file the
    // child must not see, and extra is bound read-only.
    TempDir work, outside, extra;
};

TEST_F(Sandbox, SeesOnlyItsBindsAndWritesOnlyItsWorkingFolder) {
    std::ofstream(outside.path / "secret") << "hidden";
    std::ofstream(extra.path / "shared") << "visible";
    // The second case expects 1, cat's status when it cannot open a file. A write into the
    // read-only bind fails instead at sh's redirection, with the status listed for it. The last
    // case prints 0 only when ls lists nothing; its errors are discarded, so this means neither
    // /root nor /home exists inside.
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
        // Each case gets extra bound read-only, so both the read and the refused write can target
        // it.
        r.read_only = {extra.path};
        auto child = spawn_in_app_container(r);
        ASSERT_TRUE(child) << c.name << ": " << child.error();
        // Confirms that spawn_in_app_container gave the strong kind and did not fall back.
        EXPECT_EQ(child->kind(), SandboxKind::app_container);
        const Outcome o = finish(*child);
        EXPECT_EQ(o.code, c.code) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, c.out) << c.name;
    }
    // On the host side, the note written in the first case must be in work, which shows the bind
    // writes through. The refused write must have left nothing in extra.
    std::ifstream note(work.path / "note");
    std::string text;
    std::getline(note, text);
    EXPECT_EQ(text, "made");
    EXPECT_FALSE(std::filesystem::exists(extra.path / "new"));
}

TEST_F(Sandbox, NoNetworkUnlessAllowed) {
    if (test::python().empty()) GTEST_SKIP() << "needs /usr/bin/python3";
    // Binding with a zeroed port lets the kernel pick a free loopback port; getsockname then reads
    // the chosen port back for the script.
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

    // The same client script runs both ways. Without allow_network the connection must fail, so
    // python exits non-zero; with it, the script prints "connected". The 2-second connect timeout
    // bounds the failing run.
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

TEST_F(Sandbox, KeepsTheSystemsPrivateFilesOut) {
    // Extra folders that would bring them in are ignored.
    std::vector<std::filesystem::path> too_wide = {"/", "/etc", "/root", "/home"};
    // The host's home folder is appended when it is known, both as a too-wide bind and as a path
    // that must stay hidden.
    std::vector<std::string> hidden = {
        "/etc/shadow",          "/etc/gshadow",    "/etc/sudoers", "/etc/ssl/private",
        "/etc/pki/tls/private", "/etc/machine-id", "/root",        "/home"};
    if (const auto home = platform::home_dir(); !home.empty()) {
        too_wide.push_back(home);
        hidden.push_back(home.string());
    }
    // Builds a loop like for p in '/etc/shadow' ...; do ... done that prints each path present
    // inside. test -L also catches dangling symlinks, which test -e misses, so empty output means
    // none of the paths is there in any form.
    std::string script = "for p in";
    for (const auto& path : hidden) script += " '" + path + "'";
    script += "; do if test -e \"$p\" || test -L \"$p\"; then echo \"$p\"; fi; done";
    // Also as built where user namespaces are refused.
    for (bool own_user : {true, false}) {
        // SandboxSpec is built directly and passed to sandbox_command, so own_user can be forced
        // both on and off; the command is then spawned with stdout piped.
        platform::SandboxSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", script};
        spec.working_dir = work.path;
        // The too-wide folders are offered as read-only binds; the empty output below requires
        // that they are dropped rather than bound.
        spec.read_only = too_wide;
        spec.own_user = own_user;
        auto command = platform::sandbox_command(spec);
        ASSERT_TRUE(command) << command.error();
        command->stdout_mode = platform::Stdio::pipe;
        auto child = platform::spawn_process(*command);
        ASSERT_TRUE(child) << child.error();
        // stdout is read to its end before waiting, so the child cannot block on a full pipe.
        const std::string inside = read_pipe_capped(child->take_stdout()).text;
        auto ended = child->wait();
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(ended->code, 0) << "own user " << own_user;
        EXPECT_EQ(inside, "") << "inside with own user " << own_user;
    }

    // What resolving names, checking certificates, locale and time and the
    // dynamic linker read is there, as the host has it.
    for (const char* path : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/ld.so.cache",
                             "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/localtime", "/etc/locale.alias"}) {
        // Files the host lacks are skipped. For each file present, its cksum from the job_object
        // kind is the host reference, and the sandboxed child must print the same with network off
        // and on.
        if (!std::filesystem::exists(path)) continue;
        const std::string script = std::string("cksum < ") + path;
        auto host = spawn_in_job_object(sh_request(work.path, script));
        ASSERT_TRUE(host) << host.error();
        const std::string expected = finish(*host).out;
        for (bool network : {false, true}) {
            auto r = sh_request(work.path, script);
            r.allow_network = network;
            auto child = spawn_in_app_container(r);
            ASSERT_TRUE(child) << child.error();
            const Outcome o = finish(*child);
            EXPECT_EQ(o.code, 0) << path << ": " << o.err;
            EXPECT_EQ(o.out, expected) << path << " differs inside";
        }
    }

    // passwd names none of the host's accounts (but the overflow id 65534,
    // which the kernel shows for every id not mapped inside); nothing outside
    // the working folder and /tmp can be written.
    const struct {
        const char* name;
        std::string script;
        int code;
    } cases[] = {
        {"passwd holds no host account", "cat /etc/passwd", 0},
        {"/etc cannot be written", "touch /etc/made", 1},
        {"the root cannot be written", "touch /made", 1},
        {"/tmp and the home can", "touch /tmp/made \"$HOME/made\"", 0},
    };
    // The host's passwd is read once. Each line the child prints, except those for the overflow
    // id, must not appear as a whole line in it. Only the first case prints anything; the touch
    // cases report only through their exit codes.
    const std::string host_passwd = read_text("/etc/passwd");
    for (const auto& c : cases) {
        auto child = spawn_in_app_container(sh_request(work.path, c.script));
        ASSERT_TRUE(child) << c.name << ": " << child.error();
        const Outcome o = finish(*child);
        EXPECT_EQ(o.code, c.code) << c.name << ": " << o.err;
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(":x:65534:") != std::string::npos) continue;
            EXPECT_EQ(host_passwd.find(line + "\n"), std::string::npos) << c.name << ": " << line;
        }
    }
}

TEST_F(Sandbox, RunsUnderAnIdOfItsOwn) {
    auto support = platform::check_sandbox_available("bwrap", false);
    ASSERT_TRUE(support) << support.error();
    // own_user from check_sandbox_available tells whether bwrap can give the child a user
    // namespace.
    if (!support->own_user) {
        GTEST_SKIP() << "bwrap cannot create user namespaces on this machine: the sandboxed child keeps this "
                        "program's id";
    }
    for (bool network : {false, true}) {
        // Prints the uid, user name and group name on three lines, read back in that order.
        auto r = sh_request(work.path, "id -u; id -un; id -gn");
        r.allow_network = network;
        auto child = spawn_in_app_container(r);
        ASSERT_TRUE(child) << child.error();
        const Outcome o = finish(*child);
        ASSERT_EQ(o.code, 0) << o.err;
        std::istringstream lines(o.out);
        std::string uid, user, group;
        std::getline(lines, uid);
        std::getline(lines, user);
        std::getline(lines, group);
        // The uid must be present and must not be root's 0.
        EXPECT_NE(uid, "0");
        EXPECT_NE(uid, "");
        // passwd and group inside name the child's ids (id fails otherwise).
        EXPECT_FALSE(user.empty()) << o.out;
        EXPECT_FALSE(group.empty()) << o.out;
    }
}

TEST_F(Sandbox, EnvironmentIsAnAllowList) {
    if (::access("/usr/bin/env", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/env";
    // The parent's environment is edited before the child starts, so the child inherits the edits;
    // they stay in place until the test ends.
    TestEnvironment parent;
    // bwrap adds PWD, the working folder.
    auto expected = expected_environment("/tmp/home", "/tmp");
    expected.push_back("PWD=" + work.path.string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(child_environment(work.path, true), expected);
}

TEST_F(Sandbox, KillReturnsQuicklyAndLeavesNothing) {
    // Each sleep takes the marker as its argument, so processes_with and gone_within find exactly
    // these processes. The shell ignores TERM, runs one sleep in the background and one in the
    // foreground, and would run a third afterwards.
    const std::string m = marker();
    auto child = spawn_in_app_container(
        sh_request(work.path, "trap '' TERM; sleep " + m + " & sleep " + m + "; sleep " + m));
    ASSERT_TRUE(child) << child.error();
    // Both sleeps are running inside ("sleep", NUL, marker in /proc/<pid>/cmdline).
    const std::string sleeping = std::string("sleep") + '\0' + m;
    // Waits at most 200 × 5 ms, one second, for both sleeps to appear.
    for (int i = 0; i < 200 && test::processes_with(sleeping).size() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(test::processes_with(sleeping).size(), 2u);
    const auto before = std::chrono::steady_clock::now();
    child->kill();
    // kill must return within a second even though the shell ignores TERM.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    auto st = child->try_wait();
    // Right after kill, try_wait must already report the child as ended.
    ASSERT_TRUE(st && *st);
    child->kill();  // again: nothing happens
    // No process carrying the marker may remain; kill_leftovers cleans up even after a failure, so
    // later tests start clean.
    EXPECT_TRUE(gone_within(m));
    test::kill_leftovers(m);
}

TEST(SandboxFallback, MissingBwrapGivesTheJobObjectKind) {
    TempDir work;
    auto r = sh_request(work.path, "echo fallback; pwd");
    // Pointing bwrap at a missing path makes spawn_sandboxed fall back to the job_object kind. It
    // reports why in fallback_error, including the OS error, and the child still runs in work.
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
    // A missing program makes both launchers return an error, each with its own wording;
    // spawn_sandboxed gives no fallback child in this case.
    auto strong = spawn_in_app_container(missing_program);
    ASSERT_FALSE(strong);
    EXPECT_EQ(strong.error(), "AppContainer не запустил процесс: No such file or directory (os error 2)");
    auto weak = spawn_sandboxed(missing_program);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error(), "не удалось запустить процесс: No such file or directory (os error 2)");

    // A working folder that would bring private places into the sandbox.
    for (const std::filesystem::path& folder : {std::filesystem::path("/"), std::filesystem::path("/etc"),
                                                std::filesystem::path("/etc/ssl"), platform::home_dir()}) {
        // Each of these working folders is refused with permission denied instead of being bound
        // into the sandbox.
        auto r = sh_request(folder, "true");
        auto refused = spawn_in_app_container(r);
        ASSERT_FALSE(refused) << folder;
        EXPECT_EQ(refused.error(), "AppContainer не запустил процесс: Permission denied (os error 13)")
            << folder;
    }
}

TEST(SandboxFallback, JobObjectEnvironmentIsAnAllowList) {
    if (::access("/usr/bin/env", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/env";
    TempDir work;
    TestEnvironment parent;
    // The job_object kind passes the host's home and TMPDIR, and no PWD; when TMPDIR is unset,
    // TMPDIR is expected to be absent.
    const char* tmp = std::getenv("TMPDIR");
    EXPECT_EQ(child_environment(work.path, false),
              expected_environment(platform::home_dir(), tmp ? tmp : ""));
}

TEST(SandboxFallback, JobObjectKindKillEndsItsTree) {
    TempDir work;
    const std::string m = marker();
    // setsid starts one sleep in a new session, outside the shell's process group. gone_within
    // still requires it to end, so kill must reach the whole tree and not only the group. The 100
    // ms pause gives the sleeps time to start, since this test does not poll for them.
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
