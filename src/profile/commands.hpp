#pragma once
// Entries of the hardware-profile commands.

#include <span>

#include "lib/command_entries.hpp"

namespace kelno {

std::span<const commands::NamedEntry> profile_command_entries();

}  // namespace kelno
