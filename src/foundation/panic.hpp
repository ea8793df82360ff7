#pragma once
// Panics: the fatal path of the program. A panic records one entry in
// crash.log, writes a report to standard error and ends the process with exit
// code 101 at once (static destructors do not run; other threads may still be
// busy and must not see half-destroyed globals).
// The hook and the signal handlers are process-wide by nature.
//
// crash.log is the only record of a failure that survives a windowed process.
// One entry per panic, appended, never truncated or read back:
//   "[<unix seconds>] panic at <file>:<line>:<column>: <message>\n"
// The message is written as it is, so a message with line breaks spans
// several lines. Folder: "$APPDATA/Kelno" when APPDATA is set and non-empty
// (created with its parents), else the temporary folder itself ($TMPDIR, or
// /tmp when that is unset or empty). An empty APPDATA counts as unset: it
// would otherwise put the file under whatever the current folder happens to be.

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kelno {

inline constexpr int kPanicExitCode = 101;

// The message of a panic whose cause carries no text.
inline constexpr std::string_view kUnknownPanicMessage = "неизвестная паника";

// Records a panic at `where` and ends the process with exit code 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

// A panic caused by an exception: the message is what() of a std::exception,
// or the text when a const char* or std::string was thrown, else
// "неизвестная паника".
[[noreturn]] void panic_from_exception(std::exception_ptr error, std::source_location where) noexcept;

// One crash-log entry: "[<secs>] panic at <file>:<line>:<column>: <message>\n".
// Seconds before 1970 are written as 0; no message means "неизвестная паника".
std::string crash_entry(std::int64_t unix_secs, std::optional<std::string_view> message,
                        std::string_view file, std::uint32_t line, std::uint32_t column);

// Writes the entry for the current time to standard error (followed by an
// empty line) and appends it to crash.log in one write. Reads APPDATA and
// TMPDIR on every call. Never fails, holds no lock, keeps no file open:
// panics on several threads each append their own whole entry (though the
// first panic to finish ends the process, which may cut the others short).
// The file is created with mode 0600 and is never followed as a symbolic link.
void append_crash_log(std::optional<std::string_view> message, std::string_view file, std::uint32_t line,
                      std::uint32_t column) noexcept;

// Installs the process-wide hooks; call first thing in main (naming the main
// thread may come before it).
//  - std::terminate (an exception escaping main or a std::thread, or thrown
//    through noexcept): a panic whose message comes from the exception as in
//    panic_from_exception. The place is where spawn_thread started the thread
//    when it did, else "<unknown>:0:0": the throw site is not known by then.
//  - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: a panic with the message
//    "фатальный сигнал <NAME>" ("переполнение стека (<NAME>)" when the fault
//    hit the thread's stack guard), placed the same way. The handler makes
//    only async-signal-safe calls; since getenv is not one of them, the
//    crash-log folder is resolved here, once, from the environment of this
//    moment, while ordinary panics resolve it again at the time.
// Also gives the calling thread an alternate signal stack (arm_signal_stack).
// Calling it again re-reads the environment and changes nothing else.
void install_panic_hook();

// Gives the calling thread a small alternate stack for the fatal-signal
// handler, so that a stack overflow is recorded as well; freed when the
// thread ends. spawn_thread does this for every thread it starts.
void arm_signal_stack() noexcept;

}  // namespace kelno
