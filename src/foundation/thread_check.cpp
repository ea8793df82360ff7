/*
 * Keeps each thread's role in a thread-local that starts as Other. set_thread_role answers the old
 * role so that ScopedThreadRole can restore it, and thread_rule_broken panics with the rule and
 * the place of the check.
 */
#include "foundation/thread_check.hpp"

#include <string>

#include "foundation/panic.hpp"

namespace kelno {
namespace {

thread_local ThreadRole t_role = ThreadRole::Other;

}  // namespace

ThreadRole thread_role() noexcept { return t_role; }

ThreadRole set_thread_role(ThreadRole role) noexcept {
    const ThreadRole previous = t_role;
    t_role = role;
    return previous;
}

void thread_rule_broken(const char* rule, std::source_location where) {
    panic(std::string("нарушено правило потоков: ") + rule + " (" + where.file_name() + ":" +
          std::to_string(where.line()) + ", " + where.function_name() + ")");
}

}  // namespace kelno
