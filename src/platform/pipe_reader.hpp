#pragma once
// Reader threads for the output of child processes, and the small stores they
// fill. Every piped stream of a child gets one reader, so that the child never
// blocks on a full pipe.
//
// The readers are thread bodies: the starter spawns a thread with one of them
// and detaches it; the reader closes its descriptor when it stops. Any kind of
// pipe here is a file descriptor, so the same reader serves a sandboxed
// child's raw pipe and a plain child's standard stream.
//
// A line is the text up to "\n" without it, and without a "\r" right before
// it; text after the last "\n" is a final line; an empty line is an empty
// text. Lines are decoded as UTF-8 with each invalid sequence replaced by
// U+FFFD, and reading goes on to the end of the data: one bad byte from a
// child does not silence the rest of its output. A line is never buffered
// without bound: tails and forwarders keep the first bytes of an overlong
// line (up to the cap of that reader) and drop the rest of it, and
// read_json_lines replaces it as its callers expect.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/unique_fd.hpp"

namespace kelno {

inline constexpr std::size_t kPipeReadSize = 8192;
inline constexpr std::size_t kCapturedOutputBytes = 262144;
inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::size_t kMaxJsonLine = 1048576;
inline constexpr std::string_view kLineTooLong = R"({"error":{"message":"line too long"}})";
// Longest line kept by tails and logs, and passed on by forward_lines.
inline constexpr std::size_t kMaxTailLine = 16384;
inline constexpr std::size_t kMaxForwardedLine = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------
// Captured output (one-shot runs).

struct CappedOutput {
    std::string text;        // the first bytes kept, decoded lossily
    bool truncated = false;  // more bytes arrived than were kept
};

// Lets another thread stop a reader that would otherwise wait for the end of
// a pipe some stray process still holds open.
class ReadCancel {
public:
    static Result<ReadCancel> make();
    void cancel() const noexcept;
    int fd() const noexcept { return fd_.get(); }

private:
    platform::UniqueFd fd_;
};

// Reads `pipe` in 8192-byte pieces to the end of data or a read error, keeps
// the first `cap` bytes, sets the flag when any further byte arrived (the
// rest is read and dropped), and closes the pipe. When `cancel` fires, what is
// already in the pipe is still taken, then reading stops.
CappedOutput read_pipe_capped(platform::UniqueFd pipe, std::size_t cap = kCapturedOutputBytes,
                              const ReadCancel* cancel = nullptr);

// ---------------------------------------------------------------------------
// Stores.

// The latest lines of a child's standard error, newest last, at most 20.
class StderrTail {
public:
    void push(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex m_;
    std::deque<std::string> lines_;
};

// A log of lines, oldest first; the cap comes with each push.
class LogTail {
public:
    std::vector<std::string> lines() const;

private:
    friend void push_log_line(LogTail&, std::size_t, std::string);
    mutable std::mutex m_;
    std::deque<std::string> lines_;
};

// Appends `line`; when more than `cap` lines remain, the oldest go so that
// exactly `cap` remain.
void push_log_line(LogTail& tail, std::size_t cap, std::string line);

// ---------------------------------------------------------------------------
// Line channel: unbounded, many senders, one receiver. The receiver sees the
// channel close when every sender is gone; a send fails once the receiver is
// gone.

namespace detail {
struct LineChannelState;
}

class LineReceiver;

class LineSender {
public:
    LineSender(LineSender&&) noexcept = default;
    LineSender& operator=(LineSender&&) noexcept;
    ~LineSender();
    LineSender clone() const;
    // False when the receiver is gone (the line is dropped).
    bool send(std::string line) const;

private:
    friend std::pair<LineSender, LineReceiver> make_line_channel();
    explicit LineSender(std::shared_ptr<detail::LineChannelState> s);
    std::shared_ptr<detail::LineChannelState> s_;
};

class LineReceiver {
public:
    LineReceiver(LineReceiver&&) noexcept = default;
    LineReceiver& operator=(LineReceiver&&) noexcept;
    ~LineReceiver();

    // The next line; none once the channel is closed and empty.
    std::optional<std::string> recv();

    enum class Status { line, closed, timeout };
    // Waits at most `timeout`; `line` is set when the status is line.
    Status recv_for(std::chrono::milliseconds timeout, std::string& line);

private:
    friend std::pair<LineSender, LineReceiver> make_line_channel();
    explicit LineReceiver(std::shared_ptr<detail::LineChannelState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::LineChannelState> s_;
};

std::pair<LineSender, LineReceiver> make_line_channel();

// ---------------------------------------------------------------------------
// Reader bodies.

// Keeps the latest 20 lines of `pipe` in `tail`.
void keep_stderr_tail(platform::UniqueFd pipe, std::shared_ptr<StderrTail> tail);
inline void keep_pipe_tail(platform::UniqueFd pipe, std::shared_ptr<StderrTail> tail) {
    keep_stderr_tail(std::move(pipe), std::move(tail));
}

// Sends each line of `pipe`; stops when the receiver is gone.
void forward_lines(platform::UniqueFd pipe, LineSender sender);
inline void forward_pipe_lines(platform::UniqueFd pipe, LineSender sender) {
    forward_lines(std::move(pipe), std::move(sender));
}

// Appends each line of `stream` to `tail` with push_log_line and `cap`.
void collect_log_lines(platform::UniqueFd stream, std::shared_ptr<LogTail> tail, std::size_t cap);

// Sends each line of `stream`. A line longer than 1048576 bytes is replaced by
// {"error":{"message":"line too long"}} and reading stops (the stream is
// closed, so the writer sees a broken pipe rather than blocking).
void read_json_lines(platform::UniqueFd stream, LineSender sender);

// Reads and drops everything to the end of data.
void drain_pipe(platform::UniqueFd pipe);

}  // namespace kelno
