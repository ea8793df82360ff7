#pragma once
// Entries of the runtime commands: runtime_list.

#include <span>

#include "core/command.hpp"

namespace kelno::engine {

std::span<const NamedEntry> runtime_command_entries();

}  // namespace kelno::engine
