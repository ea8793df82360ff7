#pragma once
// Entries of the settings commands.

#include <span>

#include "lib/command_entries.hpp"

namespace kelno {

std::span<const commands::NamedEntry> settings_command_entries();

}  // namespace kelno
