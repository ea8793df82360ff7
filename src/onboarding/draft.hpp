#pragma once
// Placeholder: the onboarding dialogue is not in this build; only the draft reset logout calls.

namespace kelno::onboarding {

// Discards the pending answers of the onboarding dialogue, ending any
// dialogue in progress.
void clear_onboarding_draft();

}  // namespace kelno::onboarding
