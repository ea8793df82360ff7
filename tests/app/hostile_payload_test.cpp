// Hostile payloads for every built command: the page is untrusted, so each
// entry is fed payloads of the wrong shape, extreme numbers, NUL bytes,
// path-like names, broken JSON, deep nesting and very long strings. Whatever
// comes in, the answer must be exactly one error text or one JSON value,
// arrive in time, and nothing may be written outside the temporary data root.
//
// Each call runs in a fresh data root beneath a sandbox folder that also
// holds HOME, the XDG folders, TMPDIR, the working folder and a stand-in
// xdg-open on PATH; after the call every entry of the sandbox outside the
// data root must be one that was there before (the protected-file key folder
// beside the data root is kept apart from it by design). Names
// that path-like payloads would create carry the marker "hxp7", which is also
// looked for in /, in the temporary folders and in the folder the test started
// in (watched for new names while the test runs).
//
// The sandbox lives in memory when the machine has a tmpfs with room: the
// calls make and remove thousands of small databases and folders, and on a
// disk every commit and removal waits for the file system's journal.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/command_entries.hpp"
#include "app/command_table.hpp"
#include "auth/accounts.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "core/session.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "profile/hardware.hpp"
#include "settings/record.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

using namespace std::string_literals;

namespace kelno {
namespace {

using settings::AppSettings;
using settings::ModelDefaults;
using settings::serialize_model_defaults;
using settings::serialize_settings;

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Generous: a call that has not answered by then counts as a hang.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

// Every name a path-like payload could create contains this.
constexpr std::string_view kMarker = "hxp7";

// ---- Payload pieces ------------------------------------------------------------

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string as_string(std::string_view raw_inside) { return "\"" + std::string(raw_inside) + "\""; }

std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out += repeat("}", depth);
    return out;
}

std::string many_keys(std::size_t count) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return out + "}";
}

// JSON values (valid JSON) of every shape and edge that a well-formed payload
// can carry: the values put into each argument and each member of a record.
const std::vector<std::string>& hostile_values() {
    static const std::vector<std::string> v = {
        // wrong shapes
        "null",
        "true",
        "false",
        "[]",
        "{}",
        "[null]",
        R"(["a"])",
        R"({"a":1})",
        R"([[[]]])",
        // numbers at and past every integer edge; floats; subnormals
        "0",
        "-0",
        "-1",
        "1",
        "0.5",
        "-0.0",
        "1e308",
        "-1e308",
        "4.9e-324",
        "1e-400",
        "2.5e-310",
        "1.0",
        "1e2",
        "4294967295",
        "4294967296",
        "-2147483649",
        "2147483648",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "123456789012345678901234567890",
        "-123456789012345678901234567890",
        "3.4028235677973366e38",
        "3.5e38",
        "-3.5e38",
        "1" + repeat("0", 400) + ".0",
        // NaN-like and number-like texts
        R"("NaN")",
        R"("Infinity")",
        R"("-Infinity")",
        R"("1e999")",
        R"("0x10")",
        R"("12")",
        R"("-1")",
        // empty, blank and control texts
        R"("")",
        R"(" ")",
        R"("\t\n\r")",
        R"("\u0000")",
        R"("a\u0000b")",
        R"("\u0000\u0000\u0000")",
        R"("\u001f\u007f\u0085\u00a0")",
        R"("\ufeff")",
        R"("\u202e\u2066")",
        R"("\u2028\u2029")",
        R"("\ud83d\ude00")",
        R"("\uffff\ufffe")",
        R"("é")",
        R"("e\u0301\u0301\u0301")",
        R"("T\u0000")",
        R"("ru\u0000")",
        R"("auto\u0000x")",
        // path-like texts
        R"("../../../../hxp7-up")",
        R"("..")",
        R"(".")",
        R"("/")",
        R"("/tmp/hxp7-abs")",
        R"("/hxp7-root")",
        R"("a/b/hxp7")",
        R"("..\\..\\hxp7-win")",
        R"("C:\\Windows\\hxp7")",
        R"("hxp7\u0000/../../x")",
        R"("%2e%2e%2fhxp7")",
        R"("~/hxp7-home")",
        R"("file:///etc/passwd")",
        R"("\\\\server\\share\\hxp7")",
        R"("/dev/zero")",
        R"("/proc/self/mem")",
        // injection-like texts
        R"("'; DROP TABLE users; --")",
        R"x("$(touch /tmp/hxp7-sh)")x",
        R"("`touch /tmp/hxp7-bq`")",
        R"("${HOME}")",
        R"("%s%s%s%n")",
        R"x("<script>alert(1)</script>")x",
        R"("http://x\u0000y")",
        R"("https://a\"b")",
        R"("https://h/ / / /")",
        R"("http://h/a?b#c")",
        R"("socks5h://u:p@h:1")",
        // duplicate keys, odd keys
        R"({"a":1,"a":"x","a":[]})",
        R"({"":1,"\u0000":2})",
        R"({"__proto__":{"x":1}})",
        // long and deep, still valid
        as_string(repeat("a", 1 << 16)),
        as_string(repeat("я", 1 << 15)),
        as_string(repeat("/ ", 1 << 15)),
        as_string("http://h" + repeat(" /", 1 << 15)),
        as_string(repeat("aaa+", 1 << 14)),
        as_string(repeat("\\u0000", 1 << 12)),
        as_string(repeat("\\\\", 1 << 12)),
        nested_arrays(120),
        nested_objects(120),
        "[" + repeat("0,", 10000) + "0]",
        "[" + repeat("\"x\",", 10000) + "\"x\"]",
        many_keys(2000),
    };
    return v;
}

// Every two- and three-letter code, joined by "+", `times` over: many
// distinct language codes for the OCR setting.
std::string code_ladder(int times) {
    std::string once;
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            once += std::string{a, b} + "+";
            for (char c = 'a'; c <= 'z'; ++c) once += std::string{a, b, c} + "+";
        }
    }
    return repeat(once, std::size_t(times));
}

// A smaller set for the members of large records: one of each kind.
const std::vector<std::string>& member_values() {
    static const std::vector<std::string> v = {
        "null",
        "true",
        "[]",
        "{}",
        R"(["a",1])",
        R"({"a":1,"a":2})",
        "0",
        "-1",
        "-0",
        "1.5",
        "1e308",
        "4294967296",
        "18446744073709551616",
        "-9223372036854775809",
        R"("")",
        R"(" ")",
        R"("\u0000")",
        R"("NaN")",
        R"("../../hxp7-member")",
        R"("/tmp/hxp7-member")",
        R"("\ud83d\ude00\u202e")",
        as_string(repeat("я", 1 << 14)),
        as_string("http://h" + repeat(" /", 1 << 18)),
        as_string(code_ladder(4)),
        nested_arrays(100),
    };
    return v;
}

// Payload texts that are not JSON, or not one JSON value, and whole-payload
// shapes that are JSON but not the argument object.
const std::vector<std::string>& hostile_payload_texts() {
    static const std::vector<std::string> v = {
        "",
        " ",
        "\n\t",
        "null",
        "true",
        "0",
        "-1",
        "1e400",
        R"("text")",
        "[]",
        "[{}]",
        "[1,2,3]",
        "{",
        "}",
        "{}}",
        "{{}}",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "{'a':1}",
        "{} {}",
        "{}x",
        "{}\u0000",
        "\xef\xbb\xbf{}",
        "{\"a\":NaN}",
        "{\"a\":Infinity}",
        "{\"a\":-Infinity}",
        "{\"a\":01}",
        "{\"a\":-}",
        "{\"a\":1.}",
        "{\"a\":.5}",
        "{\"a\":1e}",
        "{\"a\":+1}",
        "{\"a\":tru}",
        "{\"a\":nul}",
        "{\"a\":1e400}",
        "{\"a\":-1e400}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\udc00\"}",
        "{\"a\":\"\\ud800\\u0041\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\uZZZZ\"}",
        "{\"a\":\"\\x41\"}",
        "{\"a\":\"\\\"}",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\xc0\xaf\"}",
        "{\"a\":\"\xed\xa0\x80\"}",
        "{\"a\":\"\xf4\x90\x80\x80\"}",
        "{\"a\":\"\xe2\x82\"}",
        "{\"a\":\"a\x01b\"}",
        "{\"a\":\"a\nb\"}",
        "{\"\xff\":1}",
        "{\"a\":\"unterminated",
        "{\"a\":[1,2",
        "\x00"s,
        "{\"a\":1}\x00"s,
        "\x00{}"s,
        nested_arrays(127),
        nested_arrays(128),
        nested_arrays(129),
        repeat("[", 100000),
        repeat("{\"a\":", 100000),
        nested_objects(127),
        nested_objects(128),
        "{\"a\":" + nested_arrays(126) + "}",
        "{\"a\":" + nested_arrays(127) + "}",
        repeat("[", 50000) + repeat("]", 49999),
        "{\"a\":1" + repeat(" ", 1 << 20) + "}",
        "{\"a\":" + repeat("9", 100000) + "}",
        "{\"a\":0." + repeat("0", 100000) + "1}",
        "{\"a\":1e" + repeat("0", 10000) + "1}",
        "{\"a\":-" + repeat("9", 5000) + "}",
        many_keys(50000),
        "{\"a\":\"" + repeat("b", 1 << 22) + "\"}",
    };
    return v;
}

// ---- The sandbox ------------------------------------------------------------------

// What a call left behind outside its data root, relative to the sandbox.
std::set<std::string> tree_of(const fs::path& top, const std::vector<fs::path>& skip) {
    std::set<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        bool skipped = false;
        for (const auto& s : skip) {
            if (p == s) {
                skipped = true;
                break;
            }
        }
        if (skipped) {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(p.lexically_relative(top).string());
    }
    return out;
}

// /dev/shm when it is a tmpfs with room for the sandbox, else empty (the
// temporary folder).
fs::path sandbox_parent() {
    constexpr unsigned long long kRoom = 512ULL << 20;
    struct statfs st {};
    if (::statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC &&
        static_cast<unsigned long long>(st.f_bavail) * st.f_bsize >= kRoom &&
        ::access("/dev/shm", W_OK | X_OK) == 0) {
        return "/dev/shm";
    }
    return {};
}

// Calls `each` with every event waiting on the inotify descriptor `fd`
// (none when it is not open).
template <typename F>
void read_events(int fd, F&& each) {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            each(*ev);
        }
    }
}

// New names with the marker in folders outside the sandbox: watched through
// inotify, so a call costs nothing when it made none; a folder that cannot
// be watched is listed whole after every call instead.
class MarkerWatch {
public:
    explicit MarkerWatch(const std::vector<fs::path>& dirs) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        std::set<fs::path> seen;
        for (const auto& dir : dirs) {
            if (dir.empty() || !seen.insert(dir).second) continue;
            const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
            if (wd < 0) {
                listed_.push_back(dir);
            } else {
                watched_[wd] = dir;
            }
        }
    }
    ~MarkerWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    MarkerWatch(const MarkerWatch&) = delete;
    MarkerWatch& operator=(const MarkerWatch&) = delete;

    // The marked names made since the last look.
    std::vector<fs::path> take() {
        std::vector<fs::path> out;
        read_events(fd_, [&](const inotify_event& ev) {
            if (ev.mask & IN_Q_OVERFLOW) overflowed_ = true;
            if (ev.len == 0) return;
            const std::string name(ev.name);
            const auto dir = watched_.find(ev.wd);
            if (dir != watched_.end() && name.find(kMarker) != std::string::npos)
                out.push_back(dir->second / name);
        });
        // A full queue lost names: every watched folder is listed once.
        std::vector<fs::path> lists = listed_;
        if (std::exchange(overflowed_, false)) {
            for (const auto& [wd, dir] : watched_) lists.push_back(dir);
        }
        for (const auto& dir : lists) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().filename().string().find(kMarker) != std::string::npos)
                    out.push_back(it->path());
            }
        }
        return out;
    }

private:
    int fd_;
    std::map<int, fs::path> watched_;
    std::vector<fs::path> listed_;
    bool overflowed_ = false;
};

// Names made in the sandbox since the last look: every folder of the sandbox
// as it stood before the calls is watched through inotify, and so is each
// call's data root once it is made, so a look reads a few events instead of
// walking the sandbox after every call (thousands of calls, each walk some
// sixty system calls). A name made inside a new folder needs no watch of its
// own: the new folder is reported already. Answers nullopt when events were
// lost (a full queue, or a watched folder that went away and with it its
// watch); the caller then walks the sandbox instead.
class SandboxWatch {
public:
    explicit SandboxWatch(const fs::path& top) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        lost_ = fd_ < 0;
        watch(top, false);
        std::error_code ec;
        for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) watch(it->path(), false);
        }
        lost_ = lost_ || ec;
    }
    ~SandboxWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    SandboxWatch(const SandboxWatch&) = delete;
    SandboxWatch& operator=(const SandboxWatch&) = delete;

    // A call's data root, watched from its making on; it may go away.
    void watch_root(const fs::path& dir) { watch(dir, true); }

    std::optional<std::vector<fs::path>> take() {
        std::vector<fs::path> out;
        read_events(fd_, [&](const inotify_event& ev) {
            if (ev.mask & IN_Q_OVERFLOW) overflowed_ = true;
            const auto dir = dirs_.find(ev.wd);
            if (dir == dirs_.end()) return;
            if (ev.mask & IN_IGNORED) {
                // A data root removed after its call is expected; any
                // other folder gone takes its watch with it.
                if (!dir->second.root) lost_ = true;
                dirs_.erase(dir);
                return;
            }
            if (ev.len > 0) out.push_back(dir->second.path / ev.name);
        });
        if (lost_ || std::exchange(overflowed_, false)) return std::nullopt;
        return out;
    }

private:
    struct Watched {
        fs::path path;
        bool root;
    };

    void watch(const fs::path& dir, bool root) {
        const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
        if (wd < 0) {
            lost_ = true;
            return;
        }
        dirs_[wd] = Watched{dir, root};
    }

    int fd_;
    std::map<int, Watched> dirs_;
    bool lost_ = false;
    bool overflowed_ = false;
};

// The thread the calls run on, one for the whole test as the program has one
// command thread: a thread started for every call would cost more than most
// calls.
class CallThread {
public:
    CallThread() : worker_([this] { serve(); }) {}
    ~CallThread() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    // Runs `task` there; false when it has not returned within `limit`.
    bool run(std::function<void()> task, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        task_ = std::move(task);
        done_ = false;
        cv_.notify_all();
        return cv_.wait_for(lock, limit, [&] { return done_; });
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stopping_ || task_; });
                if (!task_) return;
                task = std::exchange(task_, nullptr);
            }
            task();
            {
                std::lock_guard lock(mu_);
                done_ = true;
            }
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread worker_;  // last: starts once the rest is made
};

// Events the commands send, each checked to be one JSON value.
class CheckingSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json, std::optional<std::string>) override {
        std::lock_guard lock(mu_);
        if (!json::parse(payload_json) || !utf8::valid_utf8(payload_json)) {
            bad_.push_back(std::string(event) + ": " + payload_json.substr(0, 200));
        }
    }
    std::vector<std::string> take_bad() {
        std::lock_guard lock(mu_);
        return std::exchange(bad_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> bad_;
};

enum class Who { SignedOut, Member, Guest };

const char* who_name(Who w) {
    switch (w) {
        case Who::SignedOut: return "signed out";
        case Who::Member: return "member";
        case Who::Guest: return "guest";
    }
    return "?";
}

struct Outcome {
    int answers = 0;
    std::optional<CommandResult> result;
    std::string exception;
};

// A registered account that some commands need (login, profile deletion).
constexpr std::string_view kLogin = "hostile.user";
constexpr std::string_view kPassword = "correct horse";

struct CommandSpec {
    std::string_view name;
    Who who;                     // the state of the per-argument table
    Json base;                   // a plausible argument object
    bool needs_account = false;  // kLogin registered before each call
};

class HostilePayloads : public ::testing::Test {
protected:
    void SetUp() override {
        start_dir_ = fs::current_path();
        box_ = test::make_temp_dir("kelno-hostile", sandbox_parent());
        ASSERT_FALSE(box_.empty());
        temp_parent_ = box_.parent_path();
        std::error_code tmp_ec;
        watch_.emplace(
            std::vector<fs::path>{"/", temp_parent_, fs::temp_directory_path(tmp_ec), "/tmp", start_dir_});
        for (const char* d : {"home", "config", "data", "cache", "state", "tmp", "cwd", "bin",
                              "hw/sys/class/drm", "hw/proc"}) {
            fs::create_directories(box_ / d);
        }
        test::write_file(box_ / "hw/proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
        test::write_file(box_ / "hw/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
        // A stand-in for xdg-open: open_external must never start a browser here.
        test::write_file(box_ / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
        ::chmod((box_ / "bin/xdg-open").c_str(), 0755);

        env_.emplace_back(std::make_unique<test::ScopedEnv>("HOME", (box_ / "home").string()));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (box_ / "config").string()));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (box_ / "data").string()));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", (box_ / "cache").string()));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("XDG_STATE_HOME", (box_ / "state").string()));
        env_.emplace_back(std::make_unique<test::ScopedEnv>("TMPDIR", (box_ / "tmp").string()));
        env_.emplace_back(
            std::make_unique<test::ScopedEnv>("PATH", (box_ / "bin").string() + ":/usr/bin:/bin"));
        // Hub commands must never reach a real hub: a loopback port nobody
        // serves, asked directly (no proxy of the environment in between).
        env_.emplace_back(std::make_unique<test::ScopedEnv>("KELNO_HF_ENDPOINT", "http://127.0.0.1:9"));
        for (const char* proxy : {"KELNO_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy",
                                  "ALL_PROXY", "all_proxy"}) {
            env_.emplace_back(std::make_unique<test::ScopedEnv>(proxy, static_cast<const char*>(nullptr)));
        }
        fs::current_path(box_ / "cwd");

        profile::HardwareSources hw;
        hw.sys_root = box_ / "hw/sys";
        hw.proc_root = box_ / "hw/proc";
        hw.nvidia_smi = box_ / "no-nvidia-smi";
        hw.pci_ids = {box_ / "no-pci.ids"};
        app_.states.profile.sources = hw;

        app_.events = &sink_;
        baseline_ = tree_of(box_, {});
        sandbox_watch_.emplace(box_);
    }

    void TearDown() override {
        test::end_active_session(app_);
        fs::current_path(start_dir_);
        env_.clear();
        std::error_code ec;
        fs::remove_all(box_, ec);
    }

    // Runs `entry` with the payload on the call thread and waits for its
    // answer; a call that does not answer in time ends the test program (its
    // thread cannot be stopped), after the failure is printed.
    Outcome call(Entry entry, std::string_view name, const std::string& payload, bool bytes,
                 const std::string& label) {
        // Shared with the answer callback, which a command may keep past its return.
        struct Answers {
            std::mutex mu;
            Outcome out;
        };
        auto answers = std::make_shared<Answers>();
        Invocation inv;
        inv.name = std::string(name);
        inv.payload = payload;
        inv.bytes_payload = bytes;
        inv.respond = [answers](CommandResult r) {
            std::lock_guard lock(answers->mu);
            ++answers->out.answers;
            if (!answers->out.result) answers->out.result = std::move(r);
        };
        std::string thrown;
        const bool finished = call_thread_.run(
            [&] {
                try {
                    entry(app_, std::move(inv));
                } catch (const std::exception& e) {
                    thrown = std::string("exception: ") + e.what();
                } catch (...) {
                    thrown = "exception of an unknown type";
                }
            },
            kAnswerLimit);
        if (!finished) {
            ADD_FAILURE() << label << ": no answer within " << kAnswerLimit.count() << " s (hang)";
            std::fflush(nullptr);
            std::_Exit(3);
        }
        std::lock_guard lock(answers->mu);
        Outcome out = answers->out;
        out.exception = std::move(thrown);
        return out;
    }

    // One call in a fresh data root with the session `who`; checks the answer
    // and what the call left on disk.
    void run_case(const CommandSpec& spec, Who who, const std::string& payload, const std::string& what,
                  bool bytes = false) {
        const Entry entry = find_entry(spec.name);
        ASSERT_NE(entry, nullptr) << spec.name;
        const std::string label = std::string(spec.name) + " [" + who_name(who) + "] " + what;
        ++calls_;

        // A fresh data root for every call; the commands that need the
        // account keep theirs (hashing its password again for every call
        // would take most of the test's time) and get it back when deleted.
        const bool keep_root = spec.needs_account && who == Who::SignedOut;
        const fs::path appdata =
            box_ / (keep_root ? "appdata-" + std::string(spec.name) : "appdata-" + std::to_string(calls_));
        fs::create_directories(appdata);
        sandbox_watch_->watch_root(appdata);
        test::ScopedEnv appdata_env("APPDATA", appdata.string());
        test::end_active_session(app_);
        if (keep_root) {
            auto profiles = auth::list_profiles(app_);
            ASSERT_TRUE(profiles) << label << ": " << profiles.error();
            bool present = false;
            for (const auto& p : *profiles) present = present || p.login == kLogin;
            if (!present) {
                auto made = auth::register_account(app_, kLogin, kPassword, "Hostile");
                ASSERT_TRUE(made) << label << ": " << made.error();
                test::end_active_session(app_);
            }
        }
        test::TestSession session(app_);
        if (who != Who::SignedOut) {
            ASSERT_TRUE(session.begin("u1", who == Who::Guest)) << label;
            // The profile folders a sign-in makes.
            auto scope = app_.account();
            ASSERT_TRUE(scope) << label;
            const UserPaths* paths = &(*scope)->paths();
            for (const fs::path& d : {paths->profile_dir, paths->settings_db.parent_path(),
                                      paths->attachments_dir, paths->skills_dir}) {
                fs::create_directories(d);
            }
            fs::permissions(paths->profile_dir, fs::perms::owner_all);
        }

        const auto t0 = std::chrono::steady_clock::now();
        const Outcome out = call(entry, spec.name, payload, bytes, label);
        // KELNO_HOSTILE_TRACE=1 lists every call with its time and answer.
        if (std::getenv("KELNO_HOSTILE_TRACE")) {
            const std::string said = !out.result   ? "<none>"
                                     : *out.result ? "<ok> " + out.result->value()
                                                   : out.result->error();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                    .count();
            std::fprintf(stderr, "TIME %lld %s => %s\n", static_cast<long long>(ms),
                         label.substr(0, 120).c_str(), said.substr(0, 160).c_str());
        }
        session.end();
        test::end_active_session(app_);

        EXPECT_EQ(out.exception, "") << label;
        EXPECT_EQ(out.answers, 1) << label;
        if (out.result) {
            const CommandResult& r = *out.result;
            if (r) {
                EXPECT_TRUE(utf8::valid_utf8(*r)) << label;
                auto parsed = json::parse(*r);
                EXPECT_TRUE(parsed.has_value()) << label << ": the answer is not JSON: " << r->substr(0, 300);
            } else {
                EXPECT_FALSE(r.error().empty()) << label;
                EXPECT_TRUE(utf8::valid_utf8(r.error())) << label;
            }
        }
        for (const auto& bad : sink_.take_bad()) ADD_FAILURE() << label << ": event is not JSON: " << bad;

        // Nothing outside the data root but what was there before, and the
        // protected-file key, which is kept beside the data root by design.
        if (keep_root) kept_roots_.insert(appdata);
        std::vector<fs::path> skip{appdata / "Kelno", appdata / "Kelno-keys", box_ / "config" / "kelno-keys"};
        for (const auto& kept : kept_roots_) {
            if (kept != appdata) skip.push_back(kept);  // checked by their own calls
        }
        for (const auto& p : made_outside(appdata, skip)) {
            ADD_FAILURE() << label << ": created outside the data root: " << (box_ / p).string();
        }
        for (const auto& p : watch_->take()) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(p, ec))) continue;  // made and removed by the call
            ADD_FAILURE() << label << ": created outside the data root: " << p.string();
            fs::remove_all(p, ec);
        }
        std::error_code ec;
        if (!keep_root) fs::remove_all(appdata, ec);
    }

    // What is in the sandbox now, outside the data roots (`skip`), that was
    // not there before the calls: the names made since the last look that
    // still stand, or, when the watch lost events, a walk of the sandbox.
    // Relative to the sandbox.
    std::vector<std::string> made_outside(const fs::path& appdata, const std::vector<fs::path>& skip) {
        const auto allowed = [&](const std::string& p) {
            return baseline_.contains(p) || p == appdata.filename().string() ||
                   kept_roots_.contains(box_ / p);
        };
        std::vector<std::string> out;
        const auto made = sandbox_watch_->take();
        if (!made) {
            for (const auto& p : tree_of(box_, skip)) {
                if (!allowed(p)) out.push_back(p);
            }
            return out;
        }
        std::set<std::string> seen;
        for (const fs::path& p : *made) {
            const bool skipped = std::any_of(skip.begin(), skip.end(), [&](const fs::path& s) {
                const auto [end, _] = std::mismatch(s.begin(), s.end(), p.begin(), p.end());
                return end == s.end();
            });
            const std::string rel = p.lexically_relative(box_).string();
            std::error_code ec;
            if (skipped || allowed(rel) || !fs::exists(fs::symlink_status(p, ec))) continue;
            if (seen.insert(rel).second) out.push_back(rel);
        }
        return out;
    }

    static Entry find_entry(std::string_view name) {
        for (const auto& e : commands::implemented_entries()) {
            if (e.name == name) return e.entry;
        }
        return nullptr;
    }

    // The payload-level table: texts that are not the argument object, and a
    // bytes body.
    void run_payload_table(const CommandSpec& spec, Who who) {
        for (const auto& text : hostile_payload_texts()) {
            run_case(spec, who, text, "payload " + preview(text));
        }
        run_case(spec, who, "", "bytes payload", /*bytes=*/true);
        run_case(spec, who, spec.base.dump(), "bytes payload with JSON", /*bytes=*/true);
        run_case(spec, who, spec.base.dump(), "base payload");
        // The base's keys in snake_case and other spellings, and all keys at once.
        Json snake = Json::object();
        for (const auto& [k, v] : spec.base.items()) {
            std::string s;
            for (char c : k) {
                if (c >= 'A' && c <= 'Z') {
                    s += '_';
                    s += char(c - 'A' + 'a');
                } else {
                    s += c;
                }
            }
            snake[s] = v;
            snake[k + "\u0000"s] = v;
            snake[" " + k] = v;
        }
        run_case(spec, who, snake.dump(), "misspelt keys");
        // The base as an array, and the base under every key twice.
        Json as_array = Json::array();
        for (const auto& [k, v] : spec.base.items()) as_array.push_back(v);
        run_case(spec, who, as_array.dump(), "arguments as an array");
        std::string twice = "{";
        for (const auto& [k, v] : spec.base.items()) twice += Json(k).dump() + ":" + v.dump() + ",";
        for (const auto& [k, v] : spec.base.items()) twice += Json(k).dump() + ":" + v.dump() + ",";
        twice += "\"extra\":1}";
        run_case(spec, who, twice, "every key twice");
    }

    // The per-member table: each member of the base (recursively) replaced by
    // each value, dropped, and repeated with the value first.
    // Every member of the command's arguments, or of `part` of `parts` slices
    // of them (the members whose place in the list is `part` modulo `parts`).
    void run_member_table(const CommandSpec& spec, Who who, std::size_t part = 0, std::size_t parts = 1) {
        std::vector<std::string> pointers;
        collect_pointers(spec.base, "", pointers);
        for (std::size_t i = part; i < pointers.size(); i += parts) {
            const std::string& ptr = pointers[i];
            const bool top = ptr.find('/', 1) == std::string::npos;
            const auto& values = top ? hostile_values() : member_values();
            for (const auto& v : values) {
                run_case(spec, who, with_value(spec.base, ptr, v), ptr + " = " + preview(v));
            }
            const Json::json_pointer jp(ptr);
            const std::string key = jp.back();
            Json parent = spec.base[jp.parent_pointer()];
            if (parent.is_object()) {
                // Dropped, and repeated (the hostile value before the real one, and after).
                Json dropped = spec.base;
                dropped[jp.parent_pointer()].erase(key);
                run_case(spec, who, dropped.dump(), ptr + " dropped");
                const std::string orig = spec.base[jp].dump();
                run_case(spec, who, with_value(spec.base, ptr, "1," + Json(key).dump() + ":" + orig),
                         ptr + " repeated after 1");
                run_case(spec, who, with_value(spec.base, ptr, orig + "," + Json(key).dump() + ":[]"),
                         ptr + " repeated with []");
            }
        }
    }

    static void collect_pointers(const Json& v, const std::string& at, std::vector<std::string>& out) {
        if (v.is_object()) {
            for (const auto& [k, item] : v.items()) {
                const std::string p = at + "/" + escape_pointer(k);
                out.push_back(p);
                collect_pointers(item, p, out);
            }
        } else if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                const std::string p = at + "/" + std::to_string(i);
                out.push_back(p);
                collect_pointers(v[i], p, out);
            }
        }
    }

    static std::string escape_pointer(const std::string& key) {
        std::string out;
        for (char c : key) {
            if (c == '~') {
                out += "~0";
            } else if (c == '/') {
                out += "~1";
            } else {
                out += c;
            }
        }
        return out;
    }

    // The base's text with the value at `ptr` replaced by the raw text `raw`.
    static std::string with_value(const Json& base, const std::string& ptr, const std::string& raw) {
        static const std::string kHole = "@@hostile-hole@@";
        Json copy = base;
        copy[Json::json_pointer(ptr)] = kHole;
        std::string text = copy.dump();
        const std::size_t at = text.find("\"" + kHole + "\"");
        text.replace(at, kHole.size() + 2, raw);
        return text;
    }

    static std::string preview(const std::string& text) {
        std::string out;
        for (unsigned char c : text.substr(0, 60)) {
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
        if (text.size() > 60) out += "…(" + std::to_string(text.size()) + " bytes)";
        return out;
    }

    App app_;
    CheckingSink sink_;
    fs::path box_;
    fs::path temp_parent_;
    std::optional<MarkerWatch> watch_;
    std::optional<SandboxWatch> sandbox_watch_;
    CallThread call_thread_;
    fs::path start_dir_;
    std::set<std::string> baseline_;
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    int calls_ = 0;
    std::set<fs::path> kept_roots_;
};

// ---- The commands ----------------------------------------------------------------

Json default_settings() {
    Json s = Json::parse(serialize_settings(AppSettings{}));
    s["engine_profiles"] = Json::array({Json{{"id", "p1"},
                                             {"name", "Profile"},
                                             {"engine", "vllm"},
                                             {"url", "http://127.0.0.1:8000"},
                                             {"model", "m"},
                                             {"context", 4096}}});
    s["enabled_skills"] = Json::array({"skill-a"});
    s["enabled_tools"] = Json::array({"tool-a"});
    s["active_model"] = "model.gguf";
    return s;
}

std::string backup_text(const Json& settings) {
    Json backup = {{"format", "kelno-settings"}, {"version", 1}, {"settings", settings}};
    return backup.dump();
}

// Every implemented command with arguments worth varying. Left out, with the
// reason: network_probe (goes to the network), docs_cli_status and
// docs_launcher_status (only answer that they are not available).
const std::vector<CommandSpec>& specs() {
    static const std::vector<CommandSpec> all = [] {
        std::vector<CommandSpec> v;
        const Json none = Json::object();
        v.push_back({"auth_register",
                     Who::SignedOut,
                     {{"login", "hostile.user"}, {"password", "correct horse"}, {"displayName", "Hostile"}}});
        v.push_back({"auth_login",
                     Who::SignedOut,
                     {{"login", kLogin}, {"password", kPassword}, {"rememberMe", true}},
                     true});
        v.push_back({"auth_logout", Who::Member, {{"token", test::issued_for("u1").token.value()}}});
        v.push_back(
            {"auth_profile_delete", Who::SignedOut, {{"login", kLogin}, {"password", kPassword}}, true});
        for (const char* n :
             {"auth_guest", "auth_session", "auth_remember_supported", "auth_profiles_list"}) {
            v.push_back({n, Who::SignedOut, none});
        }
        for (const char* n : {"settings_get", "settings_export", "settings_reset", "model_defaults_get",
                              "get_profile", "legacy_migration_skip", "rag_open_window"}) {
            v.push_back({n, Who::Member, none});
        }
        v.push_back({"engine_status", Who::Member, none});
        v.push_back({"runtime_list", Who::Member, none});
        v.push_back({"runtime_offers", Who::Member, none});
        v.push_back({"runtime_check", Who::Member, {{"id", "llama.cpp-cpu-b11583"}}});
        // xdg-open is the sandbox's stand-in; no runtime is installed there.
        for (const char* n : {"runtime_set_active", "runtime_delete", "runtime_reveal"})
            v.push_back({n, Who::Member, {{"id", "llama-cpp-legacy-b11583"}}});
        v.push_back({"local_engines_catalog", Who::Member, none});
        v.push_back({"local_engine_key", Who::Member, {{"id", "tabbyapi-exl3"}}});
        v.push_back({"settings_save", Who::Member, {{"settings", default_settings()}}});
        v.push_back({"model_defaults_save",
                     Who::Member,
                     {{"defaults", Json::parse(serialize_model_defaults(ModelDefaults{}))}}});
        v.push_back({"settings_import", Who::Member, {{"json", backup_text(default_settings())}}});
        v.push_back({"set_profile_tier", Who::Member, {{"tier", "T2"}}});
        v.push_back({"set_context", Who::Member, {{"context", 8192}}});
        v.push_back(
            {"legacy_migration_preview", Who::Member, {{"legacyLanguage", "ru"}, {"legacyFontSize", 14}}});
        v.push_back({"legacy_migration_import",
                     Who::Member,
                     {{"categoriesSelected", Json::array({"browser-preferences"})},
                      {"legacyLanguage", "en"},
                      {"legacyFontSize", 16}}});
        v.push_back({"bench_run",
                     Who::Member,
                     {{"request",
                       {{"path", "/models/x.gguf"},
                        {"threads", {4, 8}},
                        {"nCpuMoe", {0}},
                        {"ngl", 99},
                        {"promptTokens", 256},
                        {"genTokens", 64},
                        {"reps", 3}}}}});
        v.push_back({"ocr_settings_save",
                     Who::Member,
                     {{"engine", "auto"}, {"languages", "rus+eng"}, {"maxPages", 20}, {"dpi", 300}}});
        v.push_back({"python_gate_set_interpreter", Who::Member, {{"path", "/usr/bin/python3"}}});
        v.push_back({"rag_ask", Who::Member, {{"text", "вопрос"}}});
        v.push_back({"open_external", Who::Member, {{"url", "https://example.org/"}}});
        for (const char* n : {"preflight_model", "stop_generation"}) v.push_back({n, Who::Member, none});
        // No model runs: a turn ends at "модель не запущена" once its arguments are read.
        v.push_back(
            {"chat",
             Who::Member,
             {{"messages", Json::array({{{"role", "user"}, {"content", "привет"}, {"attachments", {"a1"}}}})},
              {"maxTokens", 256},
              {"requestId", 7}}});
        for (const char* n : {"chat_history_list", "chat_history_clear"}) v.push_back({n, Who::Member, none});
        for (const char* n : {"chat_history_get", "chat_history_delete"})
            v.push_back({n, Who::Member, {{"id", "1-2-3"}}});
        v.push_back(
            {"chat_history_save",
             Who::Member,
             {{"id", nullptr}, {"messages", Json::array({{{"role", "user"}, {"content", "привет"}}})}}});
        v.push_back({"attachment_add",
                     Who::Member,
                     {{"name", "notes.txt"}, {"mime", "text/plain"}, {"data", {104, 105}}}});
        v.push_back({"attachments_delete", Who::Member, {{"id", "1-2-3"}}});
        for (const char* n : {"start_model", "model_status", "stop_model"})
            v.push_back({n, Who::Member, none});
        v.push_back({"model_log", Who::Member, {{"lines", 80}}});
        v.push_back({"loaded_instances", Who::Member, none});
        v.push_back({"engine_profiles_get", Who::Member, none});
        v.push_back({"engine_profile_save", Who::Member, {{"name", "Профиль"}, {"apiKey", "sk-1"}}});
        for (const char* n : {"engine_profile_apply", "engine_profile_delete", "engine_profile_probe"})
            v.push_back({n, Who::Member, {{"id", "p1"}}});
        v.push_back({"engine_key_save", Who::Member, {{"apiKey", "sk-1"}}});
        // A loopback port nobody serves: refused at once.
        v.push_back(
            {"external_server_probe", Who::Member, {{"url", "http://127.0.0.1:9"}, {"apiKey", "sk-1"}}});
        // The hub is a loopback port nobody serves (see the sandbox).
        v.push_back({"repo_files", Who::Member, {{"repo", "kelno-test/tiny-GGUF"}}});
        v.push_back(
            {"download_model", Who::Member, {{"file", "model.gguf"}, {"repo", "kelno-test/tiny-GGUF"}}});
        v.push_back({"cancel_download", Who::Member, none});
        v.push_back({"search_models", Who::Member, {{"query", "qwen"}}});
        v.push_back({"download_hosts", Who::Member, none});
        v.push_back({"resources_models", Who::Member, none});
        // A loopback port nobody serves: the download is refused at once.
        v.push_back({"runtime_install",
                     Who::Member,
                     {{"url", "https://127.0.0.1:9/llama-b1-bin-ubuntu-x64.zip"},
                      {"sha256", std::string(64, 'a')},
                      {"manifest",
                       {{"id", "llama.cpp-cpu-b1"},
                        {"name", "llama.cpp CPU (b1)"},
                        {"engine", "llama.cpp"},
                        {"backend", "cpu"},
                        {"version", "b1"},
                        {"executable", "llama-server"}}}}});
        // The sandbox has no NVIDIA card: refused before any request.
        v.push_back({"engine_download_cuda", Who::Member, none});
        v.push_back({"model_config_get", Who::Member, {{"name", "Qwen3-8B-Q4_K_M.gguf"}}});
        v.push_back({"model_config_reset", Who::Member, {{"name", "Qwen3-8B-Q4_K_M.gguf"}}});
        v.push_back({"model_config_save",
                     Who::Member,
                     {{"config",
                       {{"name", "Qwen3-8B-Q4_K_M.gguf"},
                        {"systemPrompt", "Отвечай кратко"},
                        {"context", 8192},
                        {"batch", 512},
                        {"ubatch", 256},
                        {"temperature", 0.7},
                        {"topK", 20},
                        {"flashAttn", true},
                        {"kvCache", "q8_0"}}}}});
        // xdg-open is the sandbox's stand-in; the files named do not exist.
        for (const char* n : {"models_list", "models_directory", "models_reveal", "models_open_window"})
            v.push_back({n, Who::Member, none});
        v.push_back({"model_probe", Who::Member, {{"name", "model.gguf"}}});
        v.push_back({"model_fit_batch", Who::Member, {{"sizes", Json::array({0, 4294967296ull})}}});
        v.push_back({"память_сейчас", Who::SignedOut, none});
        for (const char* n : {"model_set_active", "model_delete", "model_hash"})
            v.push_back({n, Who::Member, {{"name", "model.gguf"}}});
        for (const char* n : {"model_import", "model_add", "model_inspect"})
            v.push_back({n, Who::Member, {{"path", "model.gguf"}}});
        v.push_back({"capabilities_for_model", Who::Member, none});
        v.push_back({"capabilities_report", Who::Member, {{"lang", "en"}}});
        for (const char* n : {"onboarding_start", "onboarding_current", "onboarding_preview",
                              "onboarding_confirm", "onboarding_apply"})
            v.push_back({n, Who::Member, {{"lang", "en"}}});
        v.push_back({"onboarding_say", Who::Member, {{"text", "привет"}, {"lang", "en"}}});
        v.push_back({"onboarding_set_tools",
                     Who::Member,
                     {{"enable", Json::array({"files.read"})}, {"disable", Json::array({"shell.run"})}}});
        v.push_back({"onboarding_set_paths", Who::Member, {{"paths", Json::array({"Рабочий стол"})}}});
        v.push_back({"onboarding_set_whole_disk", Who::Member, {{"enabled", true}}});
        v.push_back({"onboarding_set_modes", Who::Member, {{"executor", "live"}, {"approval", "never"}}});
        for (const char* n : {"permission_settings", "permission_capabilities", "onboarding_folders"})
            v.push_back({n, Who::Member, none});
        v.push_back({"permission_set_capability", Who::Member, {{"id", "files.write"}, {"enabled", true}}});
        v.push_back({"permission_set_paths", Who::Member, {{"paths", {"Рабочий стол", "/tmp"}}}});
        v.push_back({"permission_set_whole_disk", Who::Member, {{"enabled", true}}});
        v.push_back({"permission_set_executor", Who::Member, {{"value", "live"}}});
        v.push_back({"permission_set_approval", Who::Member, {{"value", "never"}}});
        return v;
    }();
    return all;
}

const CommandSpec& spec_of(std::string_view name) {
    for (const auto& s : specs()) {
        if (s.name == name) return s;
    }
    ADD_FAILURE() << "no spec for " << name;
    static const CommandSpec none{"", Who::Member, Json::object()};
    return none;
}

TEST(HostileCommandList, EveryImplementedCommandIsCoveredOrExcused) {
    const std::set<std::string_view> excused{"network_probe", "docs_cli_status", "docs_launcher_status"};
    std::set<std::string_view> covered;
    for (const auto& s : specs()) covered.insert(s.name);
    for (const auto& e : commands::implemented_entries()) {
        EXPECT_TRUE(covered.contains(e.name) || excused.contains(e.name))
            << e.name << ": add it to the hostile payload table, or say why it is left out";
    }
}

// Names that no command bears are refused before any payload is read.
TEST(HostileCommandList, HostileNamesAreRefused) {
    App app;
    const std::string names[] = {
        "",         "\0"s,        "auth_login\0"s, "../auth_login", "auth_login/..", repeat("a", 1 << 20),
        "\xff\xfe", "AUTH_LOGIN", "auth_login ",   "память"};
    for (const auto& name : names) {
        Invocation inv;
        inv.name = name;
        inv.payload = "{}";
        bool answered = false;
        inv.respond = [&](CommandResult) { answered = true; };
        EXPECT_FALSE(dispatch_command(app, std::move(inv), [](std::function<void()> t) { t(); }));
        EXPECT_FALSE(answered);
        EXPECT_EQ(commands::find(name), nullptr);
    }
}

// The tables are long, so each test is dealt into groups, each a test of its
// own: group g takes every kGroups-th command, member or text from the g-th
// on. CTest runs them in as many shards side by side, so that shard g runs
// group g of every test.
constexpr std::size_t kGroups = 8;

class HostilePayloadGroup : public HostilePayloads, public ::testing::WithParamInterface<std::size_t> {
protected:
    static bool mine(std::size_t i) { return i % kGroups == GetParam(); }
    static std::vector<const CommandSpec*> group_specs() {
        std::vector<const CommandSpec*> out;
        for (std::size_t i = GetParam(); i < specs().size(); i += kGroups) out.push_back(&specs()[i]);
        return out;
    }
};

// The whole-payload table for every command in every session state.
TEST_P(HostilePayloadGroup, PayloadsThatAreNotTheArgumentObject) {
    for (const CommandSpec* spec : group_specs()) {
        for (Who who : {Who::Member, Who::Guest, Who::SignedOut}) run_payload_table(*spec, who);
    }
}

// Each argument of each command, in the state where the command does its work.
TEST_P(HostilePayloadGroup, EveryArgumentOfTheSmallerCommands) {
    for (const CommandSpec* spec : group_specs()) {
        if (spec->name == "settings_save" || spec->name == "settings_import") continue;
        run_member_table(*spec, spec->who);
    }
}

// A guest reaches other paths of the migration, profile and settings commands.
TEST_P(HostilePayloadGroup, EveryArgumentAsAGuest) {
    for (std::string_view name : {"legacy_migration_import", "legacy_migration_preview", "set_context",
                                  "set_profile_tier", "auth_logout", "model_defaults_save"}) {
        run_member_table(spec_of(name), Who::Guest, GetParam(), kGroups);
    }
}

// Every member of the settings record, as the page sends it back.
TEST_P(HostilePayloadGroup, EveryMemberOfTheSettingsRecord) {
    const CommandSpec& spec = spec_of("settings_save");
    run_member_table(spec, Who::Member, GetParam(), kGroups);
    // With a revision the record is merged with the stored one.
    CommandSpec with_revision = spec;
    with_revision.base["settings"]["revision"] = std::string(64, '0');
    const auto& values = member_values();
    for (std::size_t i = GetParam(); i < values.size(); i += kGroups) {
        run_case(with_revision, Who::Member, with_value(with_revision.base, "/settings/revision", values[i]),
                 "revision = " + preview(values[i]));
    }
    if (GetParam() != 0) return;
    // Many distinct language codes, many times over: their duplicates are
    // dropped in one pass, not by a search through those already kept.
    run_case(spec, Who::Member, with_value(spec.base, "/settings/ocr/languages", as_string(code_ladder(128))),
             "/settings/ocr/languages = every code, 128 times");
    // The record in its array form: complete, short, long and nested.
    Json as_array = Json::array();
    for (const auto& [k, item] : spec.base["settings"].items()) as_array.push_back(item);
    for (std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(3), as_array.size(), as_array.size() + 1}) {
        Json a = Json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(i < as_array.size() ? as_array[i] : Json(1));
        run_case(spec, Who::Member, Json{{"settings", a}}.dump(),
                 "settings as an array of " + std::to_string(n));
    }
}

// The backup text of settings_import is read in the text form: every member
// replaced, broken texts, and every prefix of a whole backup.
TEST_P(HostilePayloadGroup, BackupTextsForSettingsImport) {
    const CommandSpec& spec = spec_of("settings_import");
    const Json settings = default_settings();
    const Json backup = Json::parse(backup_text(settings));
    std::vector<std::string> pointers;
    collect_pointers(backup, "", pointers);
    auto import = [&](const std::string& text, const std::string& what) {
        // A JSON string cannot carry invalid UTF-8: such bytes go as U+FFFD.
        run_case(spec, Who::Member, Json{{"json", text}}.dump(-1, ' ', false, Json::error_handler_t::replace),
                 what);
    };
    std::vector<std::string> broken_values = {
        "1e400", "-1e400", "NaN",        "01", "-", "1.", "\"\\ud800\"",      "\"\\u12\"",       "\"\\x41\"",
        "tru",   "[1,]",   "{\"a\":1,}", "{",  "[", "\"", nested_arrays(128), nested_arrays(127)};
    for (std::size_t i = GetParam(); i < pointers.size(); i += kGroups) {
        const std::string& ptr = pointers[i];
        for (const auto& v : member_values())
            import(with_value(backup, ptr, v), "backup " + ptr + " = " + preview(v));
        for (const auto& v : broken_values)
            import(with_value(backup, ptr, v), "backup " + ptr + " = " + preview(v));
    }
    // Every prefix of the object form and of the array form of the record.
    const std::string whole = backup.dump();
    for (std::size_t n = GetParam(); n <= whole.size(); n += kGroups)
        import(whole.substr(0, n), "backup prefix " + std::to_string(n));
    Json as_array = Json::array();
    for (const auto& [k, item] : settings.items()) as_array.push_back(item);
    Json array_backup = backup;
    array_backup["settings"] = as_array;
    const std::string array_text = array_backup.dump();
    for (std::size_t n = 0, i = 0; n <= array_text.size(); n += 3, ++i) {
        if (mine(i)) import(array_text.substr(0, n), "array backup prefix " + std::to_string(n));
    }
    if (GetParam() != 0) return;
    import(array_text, "array backup");
    Json longer = array_backup;
    longer["settings"].push_back(1);
    import(longer.dump(), "array backup, one element too many");
    import(longer.dump(2), "array backup, one element too many, pretty");
    for (const auto& text : hostile_payload_texts()) import(text, "backup text " + preview(text));
}

INSTANTIATE_TEST_SUITE_P(Groups, HostilePayloadGroup, ::testing::Range<std::size_t>(0, kGroups));

}  // namespace
}  // namespace kelno
