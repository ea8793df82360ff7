#pragma once
// Entries of the network commands.

#include <span>

#include "lib/command_entries.hpp"

namespace kelno {

std::span<const commands::NamedEntry> net_command_entries();

}  // namespace kelno
