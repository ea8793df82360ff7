/*
 * Reads the pipes of child processes with blocking reads. LineSplitter cuts a byte stream into
 * lines under a size limit, and the four line readers at the end pass those lines to a StderrTail,
 * a LogTail or a LineSender. read_pipe_capped collects a whole pipe up to a byte cap and can be
 * stopped through a ReadCancel eventfd. The line channel is a mutex and condition-variable queue
 * shared by any number of senders and one receiver: recv waits until a line comes or the last
 * sender is gone, and once the receiver is dropped every send fails, which ends the forwarding
 * loops. Split lines and captured output go through utf8::lossy.
 */
#include "platform/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "foundation/utf8.hpp"

namespace kelno {

namespace {

// read(2) that repeats on EINTR; <= 0 is the end of data or an error.
ssize_t read_some(int fd, char* buf, std::size_t size) {
    ssize_t n;
    while ((n = ::read(fd, buf, size)) < 0 && errno == EINTR) {}
    return n;
}

// Splits a stream into lines through an 8192-byte buffer, holding at most
// about `limit` bytes of one line.
class LineSplitter {
public:
    // In cut mode an overlong line keeps its first limit bytes and the rest up to its newline is
    // dropped; in report mode next returns too_long instead.
    enum class Overlong { cut, report };
    enum class Got { line, end, too_long };

    LineSplitter(int fd, std::size_t limit, Overlong mode) : fd_(fd), limit_(limit), mode_(mode) {}

    // Example with limit 10: "abcdefghijklm" (13 bytes, no newline) exceeds 11, so "abcdefghij" is
    // held and later bytes are discarded until a newline, when "abcdefghij" is returned.
    Got next(std::string& line) {
        for (;;) {
            // The search starts at scanned_, so bytes already searched after an earlier read are
            // not searched again.
            const std::size_t nl = pending_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string raw;
                if (held_) {
                    raw = std::move(*held_);  // the rest of an overlong line is dropped
                    held_.reset();
                } else {
                    raw.assign(pending_, 0, nl);
                    // Only an unheld line loses its '\r'; a held line was already cut to limit
                    // bytes.
                    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
                }
                pending_.erase(0, nl + 1);
                scanned_ = 0;
                return finish(std::move(raw), line);
            }
            scanned_ = pending_.size();
            if (held_) {
                // While a line is held, bytes without a newline are dropped at once, so memory
                // stays near the limit however long the line runs.
                pending_.clear();
                scanned_ = 0;
            } else if (pending_.size() > limit_ + 1) {
                // Too long even if "\r\n" comes next.
                if (mode_ == Overlong::report) return Got::too_long;
                held_ = pending_.substr(0, limit_);
                pending_.clear();
                scanned_ = 0;
            }
            // A last line without a newline is still returned, the held part first.
            if (end_) {
                if (held_) {
                    std::string raw = std::move(*held_);
                    held_.reset();
                    return finish(std::move(raw), line);
                }
                if (!pending_.empty()) {
                    std::string raw = std::move(pending_);
                    pending_.clear();
                    scanned_ = 0;
                    return finish(std::move(raw), line);
                }
                return Got::end;
            }
            char buf[kPipeReadSize];
            const ssize_t n = read_some(fd_, buf, sizeof buf);
            if (n <= 0) {
                // A read error is taken as the end of the stream, like end of file.
                end_ = true;
            } else {
                pending_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

private:
    Got finish(std::string raw, std::string& line) {
        // A line whose newline came in the same read as its text never passed the size check
        // above, so it is cut or reported here: with limit 10, "01234567890\n" gives an 11-byte
        // raw line, cut to 10 bytes.
        if (raw.size() > limit_) {
            if (mode_ == Overlong::report) return Got::too_long;
            raw.resize(limit_);
        }
        line = utf8::lossy(raw);
        return Got::line;
    }

    int fd_;
    std::size_t limit_;
    Overlong mode_;
    std::string pending_;
    std::size_t scanned_ = 0;          // bytes of pending_ known to hold no "\n"
    std::optional<std::string> held_;  // the kept start of an overlong line
    bool end_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

Result<ReadCancel> ReadCancel::make() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The counter starts at 0 and the fd is non-blocking; cancel adds 1 and nothing resets it, so
    // a cancellation stays in force for every later poll.
    if (fd < 0) return fail(os_error_text(errno));
    ReadCancel c;
    c.fd_.reset(fd);
    return c;
}

void ReadCancel::cancel() const noexcept {
    const std::uint64_t one = 1;
    // The write's result is ignored; cancel never fails.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

CappedOutput read_pipe_capped(platform::UniqueFd pipe, std::size_t cap, const ReadCancel* cancel) {
    std::string kept;
    bool truncated = false;
    char buf[kPipeReadSize];
    const auto take = [&](ssize_t n) {
        // kept never grows beyond cap, so room never underflows. With cap 10, kept 8 and a 5-byte
        // read, 2 bytes are kept and truncated is set; later reads are still done and dropped, so
        // the writer is not blocked by a full pipe.
        const std::size_t room = cap - kept.size();
        const std::size_t used = std::min(room, static_cast<std::size_t>(n));
        kept.append(buf, used);
        if (used < static_cast<std::size_t>(n)) truncated = true;
    };
    // Once cancelled, only what the pipe held at that moment is still taken:
    // a writer out of reach that keeps it full cannot hold the reader.
    std::optional<std::size_t> drain_left;
    for (;;) {
        if (cancel != nullptr) {
            pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {cancel->fd(), POLLIN, 0}};
            // Without a timeout, only data, a hangup or a cancellation ends the wait.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) break;  // nothing left to take
                if (!drain_left) {
                    const int size = ::fcntl(pipe.get(), F_GETPIPE_SZ);
                    // The data in the pipe at this moment cannot exceed its capacity, so reading
                    // that many bytes takes all of it and no more; 65536 is used when the size
                    // cannot be read.
                    drain_left = size > 0 ? static_cast<std::size_t>(size) : std::size_t{65536};
                }
            }
        }
        // Without a cancel, this blocking read alone decides: the loop ends at end of file or on
        // an error.
        const ssize_t n = read_some(pipe.get(), buf, sizeof buf);
        if (n <= 0) break;
        take(n);
        if (drain_left) {
            // Each read takes its size from the remaining allowance, and the loop stops once the
            // allowance is used up.
            if (static_cast<std::size_t>(n) >= *drain_left) break;
            *drain_left -= static_cast<std::size_t>(n);
        }
    }
    return {utf8::lossy(kept), truncated};
}

// ---------------------------------------------------------------------------

void StderrTail::push(std::string line) {
    std::lock_guard lock(m_);
    // The oldest line is dropped first, so the tail keeps the last kStderrTailLines lines.
    if (lines_.size() >= kStderrTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lock(m_);
    return {lines_.begin(), lines_.end()};
}

std::vector<std::string> LogTail::lines() const {
    std::lock_guard lock(m_);
    return {lines_.begin(), lines_.end()};
}

void push_log_line(LogTail& tail, std::size_t cap, std::string line) {
    std::lock_guard lock(tail.m_);
    tail.lines_.push_back(std::move(line));
    // The cap comes with each call, so a smaller cap drops several of the oldest lines at once,
    // and a cap of 0 leaves the tail empty.
    if (tail.lines_.size() > cap) {
        tail.lines_.erase(tail.lines_.begin(),
                          tail.lines_.begin() + static_cast<std::ptrdiff_t>(tail.lines_.size() - cap));
    }
}

// ---------------------------------------------------------------------------

namespace detail {

struct LineChannelState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    // The number of live senders; recv reports the end only when it is 0 and the queue is empty.
    std::size_t senders = 0;
    // Turned off by the receiver's destructor, after which send fails.
    bool receiver = true;
};

}  // namespace detail

LineSender::LineSender(std::shared_ptr<detail::LineChannelState> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->m);
    ++s_->senders;
}

LineSender& LineSender::operator=(LineSender&& other) noexcept {
    if (this != &other) {
        // The old state moves into `old`, whose destructor releases it, lowering the count of that
        // channel's senders and waking its receiver if this was the last sender.
        LineSender old(std::move(*this));
        s_ = std::move(other.s_);
    }
    return *this;
}

LineSender::~LineSender() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    // Waking the receiver lets a waiting recv see that no sender is left and return none.
    if (--s_->senders == 0) s_->cv.notify_all();
}

LineSender LineSender::clone() const { return LineSender(s_); }

bool LineSender::send(std::string line) const {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(line));
    s_->cv.notify_all();
    return true;
}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
    if (this != &other) {
        LineReceiver old(std::move(*this));
        s_ = std::move(other.s_);
    }
    return *this;
}

// The queue is cleared and send refuses from now on, so producers stop instead of filling a queue
// nobody reads.
LineReceiver::~LineReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver = false;
    s_->queue.clear();
}

std::optional<std::string> LineReceiver::recv() {
    std::unique_lock lock(s_->m);
    // Lines still queued are delivered after every sender is gone; none comes only when the queue
    // is empty and no sender is left.
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    std::string line = std::move(s_->queue.front());
    s_->queue.pop_front();
    return line;
}

LineReceiver::Status LineReceiver::recv_for(std::chrono::milliseconds timeout, std::string& line) {
    std::unique_lock lock(s_->m);
    // This reports a timeout only when, at the end of the wait, no line has come and a sender is
    // still alive.
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; })) {
        return Status::timeout;
    }
    if (s_->queue.empty()) return Status::closed;
    line = std::move(s_->queue.front());
    s_->queue.pop_front();
    return Status::line;
}

std::pair<LineSender, LineReceiver> make_line_channel() {
    auto s = std::make_shared<detail::LineChannelState>();
    // The receiver is made from a copy of the state before the state is moved into the sender,
    // whose constructor sets the sender count to 1.
    LineReceiver r(s);
    return {LineSender(std::move(s)), std::move(r)};
}

// ---------------------------------------------------------------------------

void keep_stderr_tail(platform::UniqueFd pipe, std::shared_ptr<StderrTail> tail) {
    // Each line is cut to kMaxTailLine bytes; the loop ends at the end of the stream.
    LineSplitter lines(pipe.get(), kMaxTailLine, LineSplitter::Overlong::cut);
    std::string line;
    while (lines.next(line) == LineSplitter::Got::line) tail->push(std::move(line));
}

void forward_lines(platform::UniqueFd pipe, LineSender sender) {
    LineSplitter lines(pipe.get(), kMaxForwardedLine, LineSplitter::Overlong::cut);
    std::string line;
    while (lines.next(line) == LineSplitter::Got::line) {
        // Stops once the receiver is gone; dropping `sender` on return lowers the sender count.
        if (!sender.send(std::move(line))) break;
    }
}

void collect_log_lines(platform::UniqueFd stream, std::shared_ptr<LogTail> tail, std::size_t cap) {
    LineSplitter lines(stream.get(), kMaxTailLine, LineSplitter::Overlong::cut);
    std::string line;
    while (lines.next(line) == LineSplitter::Got::line) push_log_line(*tail, cap, std::move(line));
}

void read_json_lines(platform::UniqueFd stream, LineSender sender) {
    LineSplitter lines(stream.get(), kMaxJsonLine, LineSplitter::Overlong::report);
    std::string line;
    for (;;) {
        const auto got = lines.next(line);
        // An overlong line sends the marker once and reading stops, so the rest of the stream is
        // left unread.
        if (got == LineSplitter::Got::too_long) {
            sender.send(std::string(kLineTooLong));
            return;
        }
        if (got == LineSplitter::Got::end || !sender.send(std::move(line))) return;
    }
}

void drain_pipe(platform::UniqueFd pipe) {
    char buf[kPipeReadSize];
    // Reads and discards until end of file or an error, so the writer is never blocked by a full
    // pipe.
    while (read_some(pipe.get(), buf, sizeof buf) > 0) {}
}

}  // namespace kelno
