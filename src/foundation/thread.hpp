#pragma once
// Named threads. Linux keeps only 15 bytes of a thread's name in the kernel
// (what `top -H`, gdb and /proc show); the full name lives in a thread-local
// for log lines and panic reports.
//
// spawn_thread is the way the program starts its own threads: it names the
// thread, lets the caller choose the stack size, and makes an exception that
// escapes the body a panic (one crash-log entry, exit code 101).

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno {

// Longest kernel thread name in bytes (without the terminating NUL).
inline constexpr std::size_t kKernelThreadNameMax = 15;

// `full` cut to at most 15 bytes without splitting a UTF-8 character, and at
// the first NUL byte if it holds one.
std::string kernel_thread_name(std::string_view full);

// Names the calling thread: the kernel name is `full` cut by
// kernel_thread_name, the full name (up to 127 bytes) is kept for
// current_thread_name.
void set_current_thread_name(std::string_view full);

// The main thread's name is "main". Only the name kept for logs and panic
// reports is set: renaming the main thread in the kernel would rename the
// whole process in ps, top and pgrep.
void name_main_thread();

// The calling thread's full name, or "<unnamed>". The view stays valid until
// the thread renames itself or ends. Async-signal-safe.
std::string_view current_thread_name() noexcept;

// Where spawn_thread was called to start the calling thread, or nullptr for a
// thread that spawn_thread did not start. Panic reports use it as the place of
// a failure that has no source location of its own (an exception that escaped
// the body, a fatal signal). Async-signal-safe.
const std::source_location* current_thread_origin() noexcept;

// A thread started by spawn_thread. Like std::jthread it joins in its
// destructor (and before a move assignment replaces it); call detach() for a
// thread that lives until the process ends.
class Thread {
public:
    Thread() noexcept = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const noexcept { return joinable_; }
    void join() noexcept;
    void detach() noexcept;
    pthread_t native_handle() const noexcept { return handle_; }

private:
    friend Result<Thread> spawn_thread(std::string, std::move_only_function<void()>, std::size_t,
                                       std::source_location);
    explicit Thread(pthread_t handle) noexcept : handle_(handle), joinable_(true) {}

    pthread_t handle_{};
    bool joinable_ = false;
};

// The system's default stack size (glibc takes it from RLIMIT_STACK).
inline constexpr std::size_t kDefaultStackSize = 0;
inline constexpr std::size_t kEightMiB = 8 * 1024 * 1024;

// Starts `body` on a new thread named `name` (an empty name leaves the thread
// unnamed) with a stack of `stack_size` bytes reserved at creation.
//
// An exception that escapes `body` is a panic of that thread, recorded at the
// place of this call: the message is the exception's what() (or a thrown
// text), "неизвестная паника" for anything else. The stack is unwound to the
// body before the record is written.
//
// When the thread cannot be created the error is the system's cause alone
// (os_error_text, e.g. "Resource temporarily unavailable (os error 11)"), so
// the caller words what failed: "unable to create thread with 8MiB stack: " +
// error. The body is not run then.
Result<Thread> spawn_thread(std::string name, std::move_only_function<void()> body,
                            std::size_t stack_size = kDefaultStackSize,
                            std::source_location where = std::source_location::current());

}  // namespace kelno
