#pragma once

namespace kelno {

// Discards the pending answers of the onboarding dialogue, ending any
// dialogue in progress.
void clear_onboarding_draft();

}  // namespace kelno
