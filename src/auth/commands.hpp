#pragma once
// Entries of the account commands.

#include <span>

#include "lib/command_entries.hpp"

namespace kelno {

std::span<const commands::NamedEntry> auth_command_entries();

}  // namespace kelno
