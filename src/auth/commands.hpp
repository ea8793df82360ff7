#pragma once
// Entries of the account commands.

#include <span>

#include "core/command.hpp"

namespace kelno::auth {

std::span<const NamedEntry> auth_command_entries();

}  // namespace kelno::auth
