#pragma once
// What the assistant can offer on this machine, capability by capability:
// the capability registry judged for the tier of the current hardware
// profile (the forced tier when the user chose one). The model itself does
// not enter into it: two users with the same tier get the same answer.

#include <span>
#include <string>

#include "core/command.hpp"
#include "foundation/result.hpp"
#include "profile/profile.hpp"

namespace kelno {
class AccountScope;
}  // namespace kelno

namespace kelno::chat {

// The registry (as `account` finds it) validated and judged for `tier`, as a
// JSON array in file order: [{"id", "what", "available", "reason"}], the
// Russian "reason" left out of available rows. The error is the registry's
// text (not found, unreadable, damaged, or the first validation problem).
Result<std::string> capabilities_for_tier(const AccountScope& account, profile::Tier tier);

// capabilities_for_model and capabilities_report.
std::span<const NamedEntry> model_capabilities_command_entries();

}  // namespace kelno::chat
