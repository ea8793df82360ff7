#pragma once
// Entries of the network commands.

#include <span>

#include "core/command.hpp"

namespace kelno {

std::span<const NamedEntry> net_command_entries();

}  // namespace kelno
