#pragma once
// Entries of the settings commands.

#include <span>

#include "core/command.hpp"

namespace kelno::settings {

std::span<const NamedEntry> settings_command_entries();

}  // namespace kelno::settings
