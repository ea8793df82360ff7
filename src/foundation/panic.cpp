#include "foundation/panic.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/logging.hpp"
#include "foundation/thread.hpp"

namespace kelno {
namespace {

// Everything from here to the signal handler may run inside that handler:
// no allocation, no stdio, no locks; only the system calls that POSIX lists
// as async-signal-safe.

constexpr std::size_t kPathCapacity = 4096;
constexpr std::string_view kFileName = "/crash.log";
constexpr std::string_view kUnknownFile = "<unknown>";

// The crash-log folder for the signal handler, resolved by install_panic_hook.
char g_signal_folder[kPathCapacity] = {};

[[gnu::tls_model("initial-exec")]] thread_local bool t_panicking = false;
// Addresses whose fault means the thread ran off the end of its stack.
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t t_guard_low = 0;
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t t_guard_high = 0;

// Text built in a fixed buffer; what does not fit is dropped.
class FixedText {
public:
    FixedText& add(std::string_view text) noexcept {
        const std::size_t n = std::min(text.size(), sizeof buf_ - len_);
        std::memcpy(buf_ + len_, text.data(), n);
        len_ += n;
        return *this;
    }
    FixedText& add(std::uint64_t value) noexcept {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) add(std::string_view(&digits[--n], 1));
        return *this;
    }
    std::string_view view() const noexcept { return {buf_, len_}; }

private:
    char buf_[2048];
    std::size_t len_ = 0;
};

// Whole write, continuing after partial writes and retrying interrupted ones.
void write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool copy_path(char* out, std::string_view a, std::string_view b = {}) noexcept {
    if (a.size() + b.size() >= kPathCapacity) return false;
    // An empty view may have no data at all, which memcpy must not be given.
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
    out[a.size() + b.size()] = '\0';
    return true;
}

// The crash-log folder for the given environment values (either may be null);
// false when the path does not fit.
bool resolve_folder(char* out, const char* appdata, const char* tmpdir) noexcept {
    if (appdata != nullptr && appdata[0] != '\0') return copy_path(out, appdata, "/Kelno");
    if (tmpdir != nullptr && tmpdir[0] != '\0') return copy_path(out, tmpdir);
    return copy_path(out, "/tmp");
}

// mkdir -p; failures are left for open() to notice.
void make_folders(const char* folder) noexcept {
    char path[kPathCapacity];
    if (!copy_path(path, folder)) return;
    for (char* p = path + 1; *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        ::mkdir(path, 0777);
        *p = '/';
    }
    ::mkdir(path, 0777);
}

void append_to_file(const char* folder, std::string_view entry) noexcept {
    make_folders(folder);
    char path[kPathCapacity];
    if (!copy_path(path, folder, kFileName)) return;
    // 0600: messages may carry the user's data, and the folder may be /tmp.
    // O_NOFOLLOW: in a shared temporary folder crash.log could be someone
    // else's symbolic link.
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    write_all(fd, entry);
    ::close(fd);
}

std::string_view signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "?";
    }
}

struct Place {
    std::string_view file = kUnknownFile;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// Where a failure without a source location of its own is reported: the
// spawn_thread call that started the thread, if any.
Place thread_place() noexcept {
    if (const std::source_location* origin = current_thread_origin()) {
        return {origin->file_name(), origin->line(), origin->column()};
    }
    return {};
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    if (t_panicking) _exit(kPanicExitCode);
    t_panicking = true;

    const auto fault = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    const bool overflow = (sig == SIGSEGV || sig == SIGBUS) && fault >= t_guard_low && fault < t_guard_high;
    FixedText message;
    if (overflow) {
        message.add("переполнение стека (").add(signal_name(sig)).add(")");
    } else {
        message.add("фатальный сигнал ").add(signal_name(sig));
    }

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const Place place = thread_place();
    FixedText entry;
    entry.add("[").add(static_cast<std::uint64_t>(std::max<std::int64_t>(now.tv_sec, 0)));
    entry.add("] panic at ").add(place.file).add(":").add(std::uint64_t{place.line});
    entry.add(":").add(std::uint64_t{place.column}).add(": ").add(message.view()).add("\n");

    write_all(STDERR_FILENO, entry.view());
    write_all(STDERR_FILENO, "\n");
    if (g_signal_folder[0] != '\0') append_to_file(g_signal_folder, entry.view());

    FixedText report;
    report.add("thread '").add(current_thread_name()).add("' panicked at ").add(place.file);
    report.add(":").add(std::uint64_t{place.line}).add(":").add(std::uint64_t{place.column});
    report.add(":\n").add(message.view()).add("\n");
    write_all(STDERR_FILENO, report.view());
    _exit(kPanicExitCode);
}

// ---- ordinary (non-signal) path ----

std::optional<std::string> exception_message(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const char* text) {
        if (text != nullptr) return std::string(text);
    } catch (const std::string& text) {
        return text;
    } catch (std::string_view text) {
        return std::string(text);
    } catch (...) {}
    return std::nullopt;
}

[[noreturn]] void die(std::optional<std::string_view> message, Place place) noexcept {
    // A failure while reporting a panic ends the process without a second report.
    if (t_panicking) _exit(kPanicExitCode);
    t_panicking = true;

    append_crash_log(message, place.file, place.line, place.column);
    try {
        std::string report = "thread '";
        report.append(current_thread_name()).append("' panicked at ").append(place.file);
        report.append(":").append(std::to_string(place.line));
        report.append(":").append(std::to_string(place.column)).append(":\n");
        report.append(message.value_or(kUnknownPanicMessage)).append("\n");
        write_all(STDERR_FILENO, report);
    } catch (...) {}
    log::flush();
    std::fflush(stdout);
    _exit(kPanicExitCode);
}

[[noreturn]] void on_terminate() noexcept {
    if (std::exception_ptr error = std::current_exception()) {
        const std::optional<std::string> message = exception_message(error);
        die(message, thread_place());
    }
    die("terminate called without an active exception", thread_place());
}

// The thread's alternate signal stack, released when the thread ends.
struct AltStack {
    void* map = nullptr;
    std::size_t size = 0;
    ~AltStack() {
        if (map == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(map, size);
    }
};
thread_local AltStack t_alt_stack;

void note_stack_guard(std::size_t page) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    // The guard lies right below the stack (glibc threads); the main thread
    // has no guard of its own but cannot grow below its limit either. A large
    // frame may jump past the first page, hence the margin.
    const auto base = reinterpret_cast<std::uintptr_t>(low);
    const std::size_t below = std::max<std::size_t>(guard, 64 * 1024);
    t_guard_low = base > below ? base - below : 0;
    t_guard_high = base + page;
}

}  // namespace

std::string crash_entry(std::int64_t unix_secs, std::optional<std::string_view> message,
                        std::string_view file, std::uint32_t line, std::uint32_t column) {
    std::string entry = "[";
    entry.append(std::to_string(std::max<std::int64_t>(unix_secs, 0))).append("] panic at ");
    entry.append(file).append(":").append(std::to_string(line));
    entry.append(":").append(std::to_string(column)).append(": ");
    entry.append(message.value_or(kUnknownPanicMessage)).append("\n");
    return entry;
}

void append_crash_log(std::optional<std::string_view> message, std::string_view file, std::uint32_t line,
                      std::uint32_t column) noexcept {
    try {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(now).count();
        const std::string entry = crash_entry(secs, message, file, line, column);
        write_all(STDERR_FILENO, entry + "\n");
        char folder[kPathCapacity];
        if (resolve_folder(folder, std::getenv("APPDATA"), std::getenv("TMPDIR"))) {
            append_to_file(folder, entry);
        }
    } catch (...) {
        // Out of memory while building the entry: nothing more can be done.
    }
}

void panic(std::string_view message, std::source_location where) noexcept {
    die(message, {where.file_name(), where.line(), where.column()});
}

void panic_from_exception(std::exception_ptr error, std::source_location where) noexcept {
    const std::optional<std::string> message = exception_message(error);
    die(message, {where.file_name(), where.line(), where.column()});
}

void install_panic_hook() {
    if (!resolve_folder(g_signal_folder, std::getenv("APPDATA"), std::getenv("TMPDIR"))) {
        g_signal_folder[0] = '\0';
    }
    std::set_terminate(on_terminate);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);

    arm_signal_stack();
}

void arm_signal_stack() noexcept {
    if (t_alt_stack.map != nullptr) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    note_stack_guard(page);

    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;  // the thread already has one
    }
    std::size_t size = 64 * 1024;
#ifdef _SC_SIGSTKSZ
    size = std::max(size, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)));
#endif
    size = (size + page - 1) / page * page;
    // One inaccessible page below, so that an overflow of the handler itself
    // faults instead of writing over whatever lies there.
    void* map =
        ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return;
    ::mprotect(map, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(map) + page;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(map, size + page);
        return;
    }
    t_alt_stack.map = map;
    t_alt_stack.size = size + page;
}

}  // namespace kelno
