/*
 * The single draft and its mutex live in function-local statics, built on first use and shared by
 * every caller of with_onboarding_draft. Clearing takes that same lock.
 */
#include "onboarding/draft.hpp"

namespace kelno::onboarding::detail {

std::mutex& draft_mutex() {
    static std::mutex mu;
    return mu;
}

std::optional<OnboardingState>& draft_slot() {
    static std::optional<OnboardingState> draft;
    return draft;
}

}  // namespace kelno::onboarding::detail

namespace kelno::onboarding {

void clear_onboarding_draft() {
    with_onboarding_draft([](std::optional<OnboardingState>& draft) { draft.reset(); });
}

}  // namespace kelno::onboarding
