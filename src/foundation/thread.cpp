/*
 * Starts and names the program's threads. spawn_thread hands a heap StartBlock to pthread_create,
 * and thread_main on the new thread takes ownership of it. It records the name and origin in
 * thread-locals, then runs the body under a catch that turns an escaping exception into a panic at
 * the spawn site. Thread owns the handle and joins or detaches it at most once.
 */
#include "foundation/thread.hpp"

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <memory>

#include "foundation/panic.hpp"

namespace kelno {
namespace {

// Plain arrays so that the fatal-signal handler can read them. initial-exec
// keeps access free of the lazy TLS allocation that dlopen'ed code may need.
constexpr std::size_t kFullNameCapacity = 128;
[[gnu::tls_model("initial-exec")]] thread_local char t_name[kFullNameCapacity] = {};
[[gnu::tls_model("initial-exec")]] thread_local std::source_location t_origin{};
[[gnu::tls_model("initial-exec")]] thread_local bool t_has_origin = false;

// A byte of the form 10xxxxxx continues a character, so cutting just before one would split that
// character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `max` bytes that ends on a character
// boundary and holds no NUL.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
    text = text.substr(0, text.find('\0'));
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

struct StartBlock {
    std::string name;
    std::move_only_function<void()> body;
    std::source_location where;
};

void* thread_main(void* arg) {
    // Takes over the block that spawn_thread released; the unique_ptr frees it when this function
    // leaves.
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
    if (!start->name.empty()) set_current_thread_name(start->name);
    // Set before the body runs, so a panic or fatal signal inside the body can report where the
    // thread was started.
    t_origin = start->where;
    t_has_origin = true;
    arm_signal_stack();
    try {
        start->body();
    } catch (const abi::__forced_unwind&) {
        throw;  // pthread_exit / cancellation must finish unwinding
    } catch (...) {
        panic_from_exception(std::current_exception(), start->where);
    }
    return nullptr;
}

}  // namespace

std::string kernel_thread_name(std::string_view full) {
    return std::string(cut_utf8(full, kKernelThreadNameMax));
}

void set_current_thread_name(std::string_view full) {
    const std::string_view kept = cut_utf8(full, kFullNameCapacity - 1);
    // kept is at most 127 bytes, so with its NUL it fits the 128-byte t_name. The kernel name is
    // cut from full separately.
    std::memcpy(t_name, kept.data(), kept.size());
    t_name[kept.size()] = '\0';
    // Cannot fail: the name fits and the thread is the calling one.
    pthread_setname_np(pthread_self(), kernel_thread_name(full).c_str());
}

void name_main_thread() {
    constexpr std::string_view kMain = "main";
    std::memcpy(t_name, kMain.data(), kMain.size());
    t_name[kMain.size()] = '\0';
}

std::string_view current_thread_name() noexcept {
    return t_name[0] != '\0' ? std::string_view(t_name) : std::string_view("<unnamed>");
}

const std::source_location* current_thread_origin() noexcept { return t_has_origin ? &t_origin : nullptr; }

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Joins the thread this object still holds first, so its handle is not overwritten while
        // joinable.
        join();
        handle_ = other.handle_;
        joinable_ = other.joinable_;
        other.joinable_ = false;
    }
    return *this;
}

Thread::~Thread() { join(); }

void Thread::join() noexcept {
    if (!joinable_) return;
    // Cleared before the call, so a later join, detach or destructor does nothing.
    joinable_ = false;
    pthread_join(handle_, nullptr);
}

void Thread::detach() noexcept {
    if (!joinable_) return;
    joinable_ = false;
    pthread_detach(handle_);
}

Result<Thread> spawn_thread(std::string name, std::move_only_function<void()> body, std::size_t stack_size,
                            std::source_location where) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return fail(os_error_text(err));
    struct AttrGuard {
        pthread_attr_t* attr;
        ~AttrGuard() { pthread_attr_destroy(attr); }
    } guard{&attr};

    // 0 (kDefaultStackSize) leaves the attribute untouched, so the system default applies.
    if (stack_size != kDefaultStackSize) {
        if (int err = pthread_attr_setstacksize(&attr, stack_size); err != 0) {
            return fail(os_error_text(err));
        }
    }
    // If pthread_create fails, start still owns the block and frees it on return, so the body
    // never runs.
    auto start = std::make_unique<StartBlock>(StartBlock{std::move(name), std::move(body), where});
    pthread_t handle;
    if (int err = pthread_create(&handle, &attr, thread_main, start.get()); err != 0) {
        return fail(os_error_text(err));
    }
    start.release();  // owned by the new thread now
    return Thread(handle);
}

}  // namespace kelno
