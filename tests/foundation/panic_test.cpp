/*
 * Tests the panic hook and the crash log entries it writes. Each case runs inside a gtest death
 * test. The child points APPDATA (or TMPDIR) at a fresh folder, installs the hook and triggers a
 * panic, an escaping exception or a fatal signal. The parent checks the exit code kPanicExitCode
 * and the report on standard error. It then reads crash.log and matches its entries with
 * expect_entries, keeping each time stamp between the second taken before the death test and the
 * second after it. A last test checks crash_entry's formatting directly.
 */
#include "foundation/panic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/thread.hpp"
#include "support/temp_appdata.hpp"

namespace kelno {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes, so entries with line breaks or Cyrillic text come back unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Checks that `log` is exactly `entries` (regexes, one per entry, without the
// time stamp) and that their times fall in [from, to].
void expect_entries(const std::string& log, const std::vector<std::string>& entries, std::int64_t from,
                    std::int64_t to) {
    // Each entry becomes "[<seconds>] panic at <entry>\n". regex_match must cover the whole log,
    // so a missing or extra entry fails.
    std::string pattern;
    for (const std::string& entry : entries) pattern += "\\[(\\d+)\\] panic at " + entry + "\n";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(log, match, std::regex(pattern))) << "log:\n" << log;
    // Group i is the time stamp of entry i. This only holds while the entry patterns have no
    // capturing groups of their own, which is why the stack overflow entry escapes its
    // parentheses.
    for (std::size_t i = 1; i < match.size(); ++i) {
        const std::int64_t secs = std::stoll(match[i]);
        EXPECT_GE(secs, from);
        EXPECT_LE(secs, to);
    }
}

class PanicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // make_temp_dir reports failure as an empty path, which would make the later paths
        // relative.
        dir_ = test::make_temp_dir("kelno-panic");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// Any location in this file with a positive line and column, as recorded where panic is called or
// where the thread was spawned.
constexpr const char* kHere = "tests/foundation/panic_test\\.cpp:[1-9]\\d*:[1-9]\\d*";
// The place recorded when no call or spawn site is known: signals on the main thread and threads
// not started by spawn_thread.
constexpr const char* kUnknownPlace = "<unknown>:0:0";

// noinline, and the addition after the recursive call, keep every level a real frame. The volatile
// 1 KiB array cannot be optimised away. At depth 1 << 20 that is about 1 GiB, far beyond a 256 KiB
// stack.
[[gnu::noinline]] int deep(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return deep(depth - 1) + frame[0];
}

// Joining makes the worker's panic happen before the case's action returns. An aborted spawn ends
// the child at once.
void in_worker(void (*body)(), std::size_t stack = kDefaultStackSize) {
    auto thread = spawn_thread("kelno-test-worker", body, stack);
    if (!thread) std::abort();
    thread->join();
}

// Every case writes exactly one entry to a new crash.log and exits with kPanicExitCode. Per the
// table, an exception escaping a spawned thread is reported with its text at the spawn site, and a
// thrown int gets a generic message. Threads from std::thread are '<unnamed>' at <unknown>:0:0.
TEST_F(PanicTest, EachPanicAppendsOneEntryAndExits101) {
    const struct {
        const char* what;
        void (*action)();
        std::string entry;   // "<place>: <message>" as a regex
        std::string thread;  // in the report on standard error
    } cases[] = {
        {"panic on the main thread", [] { panic("не удалось собрать приложение: нет дисплея"); },
         std::string(kHere) + ": не удалось собрать приложение: нет дисплея", "main"},
        {"message built at run time, with a line break written as it is",
         [] { panic("первая строка\nвторая " + std::to_string(6 * 7)); },
         std::string(kHere) + ": первая строка\nвторая 42", "main"},
        {"panic on a spawned thread", [] { in_worker([] { panic("из потока"); }); },
         std::string(kHere) + ": из потока", "kelno-test-worker"},
        {"exception escaping a spawned thread: its what(), at the spawn",
         [] { in_worker([] { throw std::runtime_error("диск недоступен"); }); },
         std::string(kHere) + ": диск недоступен", "kelno-test-worker"},
        {"thrown text", [] { in_worker([] { throw "голый текст"; }); }, std::string(kHere) + ": голый текст",
         "kelno-test-worker"},
        {"payload that is not text", [] { in_worker([] { throw 42; }); },
         std::string(kHere) + ": неизвестная паника", "kelno-test-worker"},
        {"exception escaping a thread not started by spawn_thread",
         [] { std::thread([] { throw std::logic_error("чужой поток"); }).join(); },
         std::string(kUnknownPlace) + ": чужой поток", "<unnamed>"},
        {"fatal signal on the main thread", [] { raise(SIGSEGV); },
         std::string(kUnknownPlace) + ": фатальный сигнал SIGSEGV", "main"},
        {"abort on a spawned thread", [] { in_worker([] { std::abort(); }); },
         std::string(kHere) + ": фатальный сигнал SIGABRT", "kelno-test-worker"},
        {"stack overflow on a spawned thread", [] { in_worker([] { deep(1 << 20); }, 256 * 1024); },
         std::string(kHere) + ": переполнение стека \\(SIGSEGV\\)", "kelno-test-worker"},
    };
    // Each case gets its own folder, so each crash.log holds only that case's entry.
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Missing parents of the Kelno folder are created too.
        const fs::path appdata = dir_ / std::to_string(row++) / "Roaming";
        // Taken in the parent before the death test's child starts, so it is a lower bound for the
        // entry's time stamp.
        const std::int64_t before = unix_now();
        EXPECT_EXIT(
            {
                setenv("APPDATA", appdata.c_str(), 1);
                name_main_thread();
                install_panic_hook();
                c.action();
            },
            ::testing::ExitedWithCode(kPanicExitCode),
            "\\] panic at .*\n\nthread '" + c.thread + "' panicked at ");
        // The second unix_now() runs after the child has exited, giving the upper bound.
        expect_entries(read_file(appdata / "Kelno" / "crash.log"), {c.entry}, before, unix_now());
    }
}

// With APPDATA unset or empty, the entry goes straight into TMPDIR/crash.log. This holds on the
// panic path and inside the signal handler.
TEST_F(PanicTest, WithoutAppdataTheEntryGoesToTheTemporaryFolder) {
    const struct {
        const char* what;
        const char* appdata;  // nullptr: unset
        void (*action)();
        std::string entry;
    } cases[] = {
        {"unset", nullptr, [] { panic("без APPDATA"); }, std::string(kHere) + ": без APPDATA"},
        {"empty", "", [] { panic("пустой APPDATA"); }, std::string(kHere) + ": пустой APPDATA"},
        {"unset, from the signal handler", nullptr, [] { raise(SIGFPE); },
         std::string(kUnknownPlace) + ": фатальный сигнал SIGFPE"},
        {"empty, from the signal handler", "", [] { raise(SIGBUS); },
         std::string(kUnknownPlace) + ": фатальный сигнал SIGBUS"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = dir_ / ("tmp" + std::to_string(row++));
        fs::create_directories(tmp);
        // The file only grows.
        const std::string earlier = "[1] panic at src/app/old.cpp:1:1: прошлый раз\n";
        std::ofstream(tmp / "crash.log") << earlier;
        const std::int64_t before = unix_now();
        EXPECT_EXIT(
            {
                setenv("TMPDIR", tmp.c_str(), 1);
                if (c.appdata) {
                    setenv("APPDATA", c.appdata, 1);
                } else {
                    unsetenv("APPDATA");
                }
                install_panic_hook();
                c.action();
            },
            ::testing::ExitedWithCode(kPanicExitCode), "panicked at ");
        const std::string log = read_file(tmp / "crash.log");
        // The old entry is still the file's prefix, so the hook appended rather than rewrote.
        ASSERT_TRUE(log.starts_with(earlier)) << log;
        // After the old entry there must be exactly one new entry.
        expect_entries(log.substr(earlier.size()), {c.entry}, before, unix_now());
        // Unlike the APPDATA case, no Kelno subfolder is made inside the temporary folder.
        EXPECT_FALSE(fs::exists(tmp / "Kelno"));
    }
}

TEST_F(PanicTest, UnwritableFolderStillReportsAndExits101) {
    // A file where the folder should be: nothing can be created below it, even as root.
    const fs::path appdata = dir_ / "not-a-folder";
    // A regular file at the APPDATA path, so the Kelno folder cannot be created below it.
    std::ofstream(appdata) << "x";
    EXPECT_EXIT(
        {
            setenv("APPDATA", appdata.c_str(), 1);
            install_panic_hook();
            panic("некуда писать");
        },
        ::testing::ExitedWithCode(kPanicExitCode),
        "\\] panic at [^\n]*: некуда писать\n\nthread '[^']*' panicked at ");
    // The file standing in the folder's way is not touched.
    EXPECT_EQ(read_file(appdata), "x");
}

// Arguments are seconds since the epoch, an optional message, then file, line and column.
TEST(PanicEntry, Layout) {
    EXPECT_EQ(crash_entry(1700000000, "готово", "src/app/app.cpp", 12, 5),
              "[1700000000] panic at src/app/app.cpp:12:5: готово\n");
    // A clock set before 1970.
    EXPECT_EQ(crash_entry(-86400, std::nullopt, "src/app/app.cpp", 1, 1),
              "[0] panic at src/app/app.cpp:1:1: неизвестная паника\n");
}

}  // namespace
}  // namespace kelno
