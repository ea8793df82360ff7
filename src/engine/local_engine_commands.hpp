#pragma once
// Entries of the local engines commands: local_engines_catalog, local_engine_key.

#include <span>

#include "core/command.hpp"

namespace kelno::engine {

std::span<const NamedEntry> local_engine_command_entries();

}  // namespace kelno::engine
