#include "onboarding/draft.hpp"

namespace kelno::onboarding {

// The onboarding dialogue does not exist in this build yet: no draft is held.
void clear_onboarding_draft() {}

}  // namespace kelno::onboarding
