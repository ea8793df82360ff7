#pragma once
// Entries of the engine commands: engine_status.

#include <span>

#include "core/command.hpp"

namespace kelno::engine {

std::span<const NamedEntry> engine_command_entries();

}  // namespace kelno::engine
