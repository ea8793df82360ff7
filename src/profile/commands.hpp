#pragma once
// Entries of the hardware-profile commands: get_profile, set_profile_tier
// and set_context. All three answer the profile view.

#include <span>

#include "core/command.hpp"

namespace kelno::profile {

std::span<const NamedEntry> profile_command_entries();

}  // namespace kelno::profile
