/*
 * Tests how pipe bytes become lines. feed writes pieces from a detached thread and then closes the
 * write end. forward_lines, read_json_lines, keep_stderr_tail and collect_log_lines turn those
 * bytes into lines, either sent over a line channel or kept in a bounded tail. drain collects what
 * a receiver gets until every sender is gone. Tests driven by real child processes check that a
 * writer is never left blocked once a reader stops, is cancelled, or drains a pipe. The channel's
 * close rule and the tail caps are checked directly.
 */
#include "platform/pipe_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace kelno {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// The UTF-8 encoding of U+FFFD. The reader emits one of these for each invalid byte, so "\xFF\xC0"
// below yields two.
const std::string kFffd = "\xEF\xBF\xBD";

// A pipe whose write end the test feeds piece by piece, with a pause between
// pieces so that each arrives as a read of its own.
UniqueFd feed(std::vector<std::string> pieces) {
    auto p = platform::make_pipe();
    EXPECT_TRUE(p);
    // The thread owns the write end. When the pieces run out it is destroyed, so the reader sees
    // end of file right after the last piece. The 2 ms pause makes each piece arrive as a separate
    // read.
    std::thread([w = std::move(p->second), pieces = std::move(pieces)] {
        for (const auto& piece : pieces) {
            (void)platform::write_all(w.get(), piece);
            std::this_thread::sleep_for(2ms);
        }
    }).detach();
    return std::move(p->first);
}

std::vector<std::string> drain(LineReceiver& rx) {
    std::vector<std::string> out;
    while (auto line = rx.recv()) out.push_back(std::move(*line));
    return out;
}

std::vector<std::string> forwarded(std::vector<std::string> pieces) {
    auto [tx, rx] = make_line_channel();
    // forward_lines gets the only sender, so drain ends exactly when forward_lines returns.
    std::thread reader(forward_lines, feed(std::move(pieces)), std::move(tx));
    auto lines = drain(rx);
    reader.join();
    return lines;
}

// Every case runs through both forward_lines and keep_stderr_tail and must give the same lines. A
// CR is stripped only before LF. An unterminated last line is still delivered. A UTF-8 character
// split across reads is rejoined before it is decoded.
TEST(LineReaders, SplitLinesAndDecodeLossily) {
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        Lines lines;
    } cases[] = {
        {"CRLF, then a last line without ending", {"one\r\ntwo"}, {"one", "two"}},
        {"two line feeds", {"\n\n"}, {"", ""}},
        {"a CR alone stays", {"a\rb\n"}, {"a\rb"}},
        {"a line across reads", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
        {"a character across reads", {"\xD0", "\x96\n"}, {"\xD0\x96"}},
        {"invalid bytes do not stop the reader",
         {"ok\n", "bad \xFF\xC0 end\n", "after\n"},
         {"ok", "bad " + kFffd + kFffd + " end", "after"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forwarded(c.pieces), c.lines) << c.name;

        // The tail is read straight after the call, so keep_stderr_tail has already consumed the
        // whole pipe by the time it returns.
        auto tail = std::make_shared<StderrTail>();
        keep_stderr_tail(feed(c.pieces), tail);
        EXPECT_EQ(tail->lines(), c.lines) << c.name;
    }
}

TEST(LineReaders, OverlongLineIsCutNotBufferedWithoutBound) {
    // 200 KiB without a line feed, then more lines: the tail keeps the start
    // of the long one and goes on.
    const std::string longline(200 * 1024, 'x');
    auto tail = std::make_shared<StderrTail>();
    // The long line is split at 100000 bytes so that it spans reads. Only its first kMaxTailLine
    // bytes are kept and the rest is dropped, rather than turned into further lines, so "next" is
    // the second of exactly two lines.
    keep_stderr_tail(feed({longline.substr(0, 100000), longline.substr(100000) + "\nnext\n"}), tail);
    const auto lines = tail->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kMaxTailLine, 'x'));
    EXPECT_EQ(lines[1], "next");
}

TEST(LineReaders, StderrTailKeepsTheLatestTwenty) {
    std::string text;
    for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + "\n";
    auto tail = std::make_shared<StderrTail>();
    keep_stderr_tail(feed({text}), tail);
    std::vector<std::string> expected;
    for (int i = 6; i <= 25; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(tail->lines(), expected);
}

TEST(ReadJsonLines, LineCapAndReplacement) {
    // The cap counts the line without its ending: at_cap followed by "\r\n" still passes. One byte
    // more yields kLineTooLong, and nothing after it is read, not even the final "{}".
    const std::string at_cap(kMaxJsonLine, 'a');
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"a line of exactly the cap passes", {"{}\n", at_cap + "\r\n", "{}\n"}, {"{}", at_cap, "{}"}},
        {"one byte more is replaced and reading stops",
         {"{}\n", at_cap + "b\n", "{}\n"},
         {"{}", std::string(kLineTooLong)}},
        {"no line feed at all", {at_cap, at_cap}, {std::string(kLineTooLong)}},
        {"a final line over the cap", {at_cap + "b"}, {std::string(kLineTooLong)}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_line_channel();
        std::thread reader(read_json_lines, feed(c.pieces), std::move(tx));
        const auto lines = drain(rx);
        reader.join();
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i] == c.lines[i]) << c.name << " " << i;
    }
}

TEST(ReadJsonLines, WriterOfAnEndlessLineIsNotLeftBlocked) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // 5,000,000 bytes with no line feed. After the reader sends kLineTooLong and stops, the child
    // must still exit within 2 s, which it can only do if the pipe no longer holds it blocked.
    spec.args = {"-c", "head -c 5000000 /dev/zero | tr '\\0' a"};
    spec.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    auto [tx, rx] = make_line_channel();
    std::thread reader(read_json_lines, child->take_stdout(), std::move(tx));
    EXPECT_EQ(drain(rx), std::vector<std::string>{std::string(kLineTooLong)});
    reader.join();
    auto st = child->wait_for(2000ms);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(*st) << "the writer still blocks on the pipe";
}

TEST(Forwarder, StopsAndClosesThePipeWhenTheReceiverIsGone) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "while echo line; do :; done"};
    spec.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    auto [tx, rx] = make_line_channel();
    std::thread reader(forward_lines, child->take_stdout(), std::move(tx));
    EXPECT_EQ(rx.recv(), "line");
    { auto gone = std::move(rx); }
    reader.join();
    // Its pipe closed, the writer ends on the broken pipe.
    auto st = child->wait_for(2000ms);
    ASSERT_TRUE(st && *st);
    EXPECT_NE((*st)->code, 0);
}

TEST(LineChannel, ClosesWhenEverySenderIsGone) {
    auto [tx, rx] = make_line_channel();
    std::string line;
    // A timeout means the channel is still open: an empty channel with a live sender waits rather
    // than closing.
    EXPECT_EQ(rx.recv_for(10ms, line), LineReceiver::Status::timeout);
    auto second = tx.clone();
    EXPECT_TRUE(second.send("a"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(10ms, line), LineReceiver::Status::line);
    EXPECT_EQ(line, "a");
    EXPECT_EQ(rx.recv_for(10ms, line), LineReceiver::Status::timeout);  // one sender left
    { auto gone = std::move(second); }
    EXPECT_EQ(rx.recv_for(10ms, line), LineReceiver::Status::closed);
}

TEST(LogTail, PushKeepsExactlyTheCap) {
    const struct {
        std::size_t before, cap;
        std::vector<std::string> expected_ends;  // first and last kept, or none
    } cases[] = {
        {2000, 2000, {"1", "2000"}},
        {5, 2000, {"0", "5"}},
        {5, 0, {}},
        {10, 3, {"8", "10"}},
    };
    for (const auto& c : cases) {
        LogTail tail;
        // The first lines are pushed under a large cap, then one more under c.cap. For {10, 3}:
        // lines "0" through "9" are pushed, then "10" with cap 3 keeps "8", "9", "10". For {2000,
        // 2000}: 2001 lines under cap 2000 drop "0". For {5, 0}: nothing is kept.
        for (std::size_t i = 0; i < c.before; ++i) push_log_line(tail, 100000, std::to_string(i));
        push_log_line(tail, c.cap, std::to_string(c.before));
        const auto lines = tail.lines();
        EXPECT_EQ(lines.size(), std::min(c.cap, c.before + 1));
        if (!c.expected_ends.empty()) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), c.expected_ends[0]);
            EXPECT_EQ(lines.back(), c.expected_ends[1]);
        }
    }
    auto tail = std::make_shared<LogTail>();
    // Four lines, "a", "b", "c" (its CR stripped) and the unterminated "d", go into a cap of 3,
    // which drops "a".
    collect_log_lines(feed({"a\nb\nc\r\nd"}), tail, 3);
    EXPECT_EQ(tail->lines(), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(CappedReader, CancelStopsAReaderWhosePipeStaysOpen) {
    auto p = platform::make_pipe();
    ASSERT_TRUE(p);
    // The write end stays open for the whole test, so the reader never sees end of file. With a
    // cap of 3 it keeps "ear", marks the output truncated, and ends only because of the cancel.
    ASSERT_TRUE(platform::write_all(p->second.get(), "early"));
    auto cancel = ReadCancel::make();
    ASSERT_TRUE(cancel);
    CappedOutput got;
    std::thread reader([&] { got = read_pipe_capped(std::move(p->first), 3, &*cancel); });
    std::this_thread::sleep_for(50ms);
    cancel->cancel();
    reader.join();  // the write end is still open here
    EXPECT_EQ(got.text, "ear");
    EXPECT_TRUE(got.truncated);
}

TEST(DrainPipe, ReadsEverythingSoTheWriterEnds) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // 1,000,000 bytes is more than a pipe usually holds. The child therefore exits with code 0
    // within 2 s only if drain_pipe reads every byte.
    spec.args = {"-c", "head -c 1000000 /dev/zero >&2"};
    spec.stderr_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error();
    drain_pipe(child->take_stderr());
    auto st = child->wait_for(2000ms);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->code, 0);
}

}  // namespace
}  // namespace kelno
