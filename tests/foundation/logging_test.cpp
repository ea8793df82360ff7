/*
 * Tests the log filter parser and the process-wide logger set up from the environment. The first
 * test parses each filter string with parse_filter, collects the directives it rejects through the
 * callback, and probes enabled() per level and target. The second test runs each case in a forked
 * child, because init succeeds only once per process. The child sets KELNO_LOG, NO_COLOR and TZ,
 * then logs. The parent strips colour codes, matches each line against a UTC time stamp pattern,
 * and checks standard error for the expected note.
 */
#include "foundation/logging.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kelno::log {
namespace {

// Each row gives a filter, the directives it should report as bad, and level/target probes. For
// example, "kelno_lib=debug,bogus=loud" reports only "bogus=loud" and still applies
// kelno_lib=debug. So debug passes for kelno_lib and its child kelno_lib::auth, trace stays below
// debug, and "other" gets no level at all.
TEST(LogFilter, Table) {
    using enum Level;
    using Check = std::tuple<Level, std::string_view, bool>;
    const struct {
        std::string_view filter;
        // Rejected directives in the order the callback reports them; empty when every directive
        // parses or the whole string is dropped.
        std::vector<std::string> bad;
        // Each tuple is (level asked, target asked, whether enabled() must say yes).
        std::vector<Check> checks;
    } cases[] = {
        {"", {}, {{error, "kelno_lib", true}, {warn, "kelno_lib", false}, {error, "other", true}}},
        {"info", {}, {{info, "kelno_lib", true}, {debug, "kelno_lib", false}, {info, "other", true}}},
        {"kelno_lib=debug,bogus=loud",
         {"bogus=loud"},
         {{debug, "kelno_lib", true},
          {trace, "kelno_lib", false},
          {debug, "kelno_lib::auth", true},
          {error, "other", false}}},
        {"warn,kelno_lib::auth=trace",
         {},
         {{trace, "kelno_lib::auth::login", true},
          {info, "kelno_lib", false},
          {warn, "kelno_lib", true},
          {warn, "other", true}}},
        // The longest matching target wins whatever the order.
        {"kelno_lib::auth=trace,kelno_lib=warn",
         {},
         {{trace, "kelno_lib::auth", true}, {info, "kelno_lib", false}, {error, "other", false}}},
        {"info,kelno_lib=off", {}, {{error, "kelno_lib", false}, {info, "other", true}}},
        {"OFF", {}, {{error, "kelno_lib", false}, {error, "other", false}}},
        {"Trace", {}, {{trace, "anything", true}}},
        // A bare word that is not a level is a target enabled at every level.
        {"kelno_lib", {}, {{trace, "kelno_lib::net", true}, {error, "other", false}}},
        // Later directives for the same target replace earlier ones.
        {"kelno_lib=trace,kelno_lib=error", {}, {{warn, "kelno_lib", false}, {error, "kelno_lib", true}}},
        {" ,, info , ", {}, {{info, "kelno_lib", true}, {debug, "kelno_lib", false}}},
        // Nothing valid left: the default, error only.
        {"bogus=loud", {"bogus=loud"}, {{error, "bogus", true}, {warn, "kelno_lib", false}}},
        {"=info,a=b=c,kelno lib=info,kelno_lib[x]=info,x=warn",
         {"=info", "a=b=c", "kelno lib=info", "kelno_lib[x]=info"},
         {{warn, "x", true}, {info, "x", false}, {error, "kelno_lib", false}}},
        // Not valid UTF-8: the default, without notes.
        {"info,\xff", {}, {{error, "kelno_lib", true}, {warn, "kelno_lib", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter \"" << c.filter << '"');
        std::vector<std::string> bad;
        // Each reported view is copied into a std::string, so the list compares directly with
        // c.bad and does not depend on the lifetime of the viewed text.
        const Filter filter = parse_filter(c.filter, [&](std::string_view d) { bad.emplace_back(d); });
        EXPECT_EQ(bad, c.bad);
        for (const auto& [level, target, expected] : c.checks) {
            // The level is cast to int only so the failure message can print it.
            EXPECT_EQ(filter.enabled(level, target), expected)
                << "level " << static_cast<int>(level) << ", target " << target;
        }
    }
}

// status stays -1 unless waitpid fills it, so a failed wait cannot pass as a clean exit.
struct ChildOutput {
    int status = -1;
    std::string out, err;
};

// The child writes through a descriptor that shares this file's offset, so the offset sits at the
// end; rewinding first makes the read start at byte zero.
std::string read_all(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buf[4096];
    // Reads in 4 KiB chunks until fread returns 0, at end of file or on error.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
    return text;
}

// Runs `body` in a forked child (the logger is installed once per process)
// and collects what it writes to standard output and standard error.
ChildOutput run_in_child(const std::function<void()>& body) {
    // Both temp files are opened before fork so parent and child share them; the parent reads back
    // what the child wrote.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Flushing before fork stops text still buffered in the parent from being written a second
    // time by the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Redirects the child's standard output and error descriptors, so output from the logger
        // lands in the temp files.
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        body();
        // _exit does not flush stdio buffers, so anything still buffered is flushed here or it is
        // lost.
        std::fflush(nullptr);
        // _exit skips atexit handlers and static destructors, so the child never runs the test
        // framework's process teardown; status 0 means body returned normally.
        _exit(0);
    }
    ChildOutput result;
    // Waiting first ensures the child has finished writing before the files are read.
    waitpid(pid, &result.status, 0);
    result.out = read_all(out);
    result.err = read_all(err);
    std::fclose(out);
    std::fclose(err);
    return result;
}

// Splits on '\n'. A trailing newline adds no empty last line, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void set_or_unset(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

// Each case fixes KELNO_LOG and NO_COLOR and states whether the launch record passes the filter,
// whether colour codes appear, and which note, if any, goes to standard error.
TEST(LogOutput, FilterAndColoursComeFromTheEnvironment) {
    // Group 1 captures the date and seconds for strptime below; six fractional digits and a
    // literal Z must follow.
    const std::string kStamp = R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}Z)";
    // The leading space pads INFO to the five-character width of ERROR. Joined with the " " after
    // the stamp, it gives two spaces before INFO.
    const std::string kLaunch = " INFO kelno_lib: кельно: запуск";
    // Fields follow the message as key=value. The text value with a space is quoted, and the
    // integer and bool values are not.
    const std::string kError = R"(ERROR kelno_lib::auth: отказ user="alice smith" attempt=3 ok=false)";
    const struct {
        const char* kelno_log;  // nullptr: unset
        const char* no_color;
        bool launch;
        bool colours;
        std::string note;  // expected on standard error
    } cases[] = {
        {nullptr, nullptr, false, true, ""},
        {"info", "1", true, false, ""},
        {"info", "", true, true, ""},
        {"kelno_lib=debug,bogus=loud", "yes", true, false, "`bogus=loud`: invalid log filter directive"},
        {"", "1", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "KELNO_LOG=" << (c.kelno_log ? c.kelno_log : "(unset)")
                                          << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)"));
        const ChildOutput child = run_in_child([&] {
            set_or_unset("KELNO_LOG", c.kelno_log);
            set_or_unset("NO_COLOR", c.no_color);
            // A zone nine hours east of UTC; if stamps used local time, the check below would be
            // off by 32400 seconds.
            setenv("TZ", "JST-9", 1);  // time stamps must not follow the local zone
            // Exit codes 2 and 3 mark which init call misbehaved and show up in the status
            // assertion.
            if (!init()) _exit(2);
            if (init()) _exit(3);  // installed once
            launch_record();
            error("kelno_lib::auth", "отказ", {{"user", "alice smith"}, {"attempt", 3}, {"ok", false}});
            // A debug record for "other" is expected in no case; no case's filter enables it.
            debug("other", "не пишется");
        });
        // The child must have exited normally with code 0, meaning both init checks passed.
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

        // Drop the colour codes, check that they were there only when wanted.
        const std::string plain = std::regex_replace(child.out, std::regex("\x1b\\[[0-9;]*m"), "");
        // The stripped text differs from the raw text only if at least one colour code was
        // present.
        EXPECT_EQ(plain != child.out, c.colours) << child.out;

        std::vector<std::string> expected;
        if (c.launch) expected.push_back(kLaunch);
        expected.push_back(kError);
        const std::vector<std::string> lines = lines_of(plain);
        // The line count must match exactly, so the debug record or any extra line fails here.
        ASSERT_EQ(lines.size(), expected.size()) << plain;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::smatch match;
            // The whole line must match, with the stamp, one space and the expected text.
            ASSERT_TRUE(std::regex_match(lines[i], match, std::regex(kStamp + " " + expected[i])))
                << lines[i];
            // UTC: within a few minutes of now, which JST would not be.
            std::tm tm{};
            // strptime parses only the captured seconds part; a null return means the stamp did
            // not parse.
            ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
            const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
            // timegm reads the parsed fields as UTC, so a correct stamp is within 300 seconds of
            // now.
            EXPECT_LT(std::abs(timegm(&tm) - now), 300) << lines[i];
        }
        if (c.note.empty()) {
            EXPECT_EQ(child.err, "");
        } else {
            // Only a substring is required, so the note may carry other text around it.
            EXPECT_NE(child.err.find(c.note), std::string::npos) << child.err;
        }
    }
}

}  // namespace
}  // namespace kelno::log
