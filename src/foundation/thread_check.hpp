#pragma once
// Thread rules that the code states and checks: each of the program's own
// threads says which role it plays, and entries with a rule check the role of
// their caller, in the spirit of a sequence checker.
//
//   KELNO_CHECK_THREAD(Gui)       the GTK thread only (the shell's runtime,
//                                 the listener table, the outbox drain)
//   KELNO_CHECK_THREAD(Commands)  the command thread only
//   KELNO_CHECK_NOT_GUI()         never the GTK thread: entries that do disk
//                                 or process I/O which may block (opening a
//                                 database, ending a child process)
//
// A broken rule is a programming error: the check panics with the rule and
// the place (crash log, exit 101). Checks are compiled in unless the build
// defines KELNO_THREAD_CHECKS to 0; each costs one thread-local read.

#include <source_location>

namespace kelno {

enum class ThreadRole : unsigned char { Other, Gui, Commands, Pool };

// The calling thread's role (Other until set). Thread-local.
ThreadRole thread_role() noexcept;

// Sets the calling thread's role and answers the one it had.
ThreadRole set_thread_role(ThreadRole role) noexcept;

// Gives the calling thread `role` for the life of the object.
class ScopedThreadRole {
public:
    explicit ScopedThreadRole(ThreadRole role) noexcept : previous_(set_thread_role(role)) {}
    ~ScopedThreadRole() { set_thread_role(previous_); }
    ScopedThreadRole(const ScopedThreadRole&) = delete;
    ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

private:
    ThreadRole previous_;
};

[[noreturn]] void thread_rule_broken(const char* rule,
                                     std::source_location where = std::source_location::current());

}  // namespace kelno

#ifndef KELNO_THREAD_CHECKS
#define KELNO_THREAD_CHECKS 1
#endif

#if KELNO_THREAD_CHECKS
#define KELNO_CHECK_THREAD(role)                                   \
    do {                                                           \
        if (::kelno::thread_role() != ::kelno::ThreadRole::role)   \
            ::kelno::thread_rule_broken("только в потоке " #role); \
    } while (0)
#define KELNO_CHECK_NOT_GUI()                                      \
    do {                                                           \
        if (::kelno::thread_role() == ::kelno::ThreadRole::Gui)    \
            ::kelno::thread_rule_broken("не в потоке окон (Gui)"); \
    } while (0)
#else
#define KELNO_CHECK_THREAD(role) ((void)0)
#define KELNO_CHECK_NOT_GUI() ((void)0)
#endif
