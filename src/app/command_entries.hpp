#pragma once
// The entries of the commands this build implements. Every other name of the
// command table answers that the command is not available yet.

#include <span>
#include <string_view>

#include "app/command_entries.hpp"
#include "app/command_table.hpp"

namespace kelno::commands {

std::span<const NamedEntry> implemented_entries();

}  // namespace kelno::commands
