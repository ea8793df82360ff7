#pragma once
// The pending answers of the onboarding dialogue: at most one draft in the
// process, shared by every window and every account, never stored. It is
// process-wide because the dialogue is: a restart or a sign-out ends it, and
// the sign-out reaches it through clear_onboarding_draft() without any
// account state. The lock guards only the draft itself; nothing else is done
// while it is held.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "permissions/permission_record.hpp"

namespace kelno::onboarding {

// The two steps, in order.
enum class DialogueStep { Introduction, Summary };

struct OnboardingState {
    DialogueStep step = DialogueStep::Introduction;
    bool finished = false;            // the dialogue was completed; applying needs it
    std::vector<std::string> enable;  // capability ids to switch on
    std::vector<std::string> disable;
    std::vector<std::filesystem::path> folders;  // the allowed folders to set; empty keeps the record's
    bool whole_disk = false;                     // grant whole-disk read; false takes nothing away
    std::optional<permissions::Executor> executor;
    std::optional<permissions::ApprovalMode> approval;

    bool operator==(const OnboardingState&) const = default;
};

// Discards the pending answers, ending any dialogue in progress.
void clear_onboarding_draft();

namespace detail {
std::mutex& draft_mutex();
std::optional<OnboardingState>& draft_slot();
}  // namespace detail

// Runs `fn` on the draft (none: there is none) under the draft's lock and
// gives its result. `fn` may create, change or drop the draft; it must not
// call out of this area.
template <class F>
auto with_onboarding_draft(F&& fn) -> decltype(fn(std::declval<std::optional<OnboardingState>&>())) {
    std::lock_guard lock(detail::draft_mutex());
    return fn(detail::draft_slot());
}

}  // namespace kelno::onboarding
