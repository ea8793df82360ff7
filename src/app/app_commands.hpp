#pragma once
// Entries of the shell's own commands (outside links, the retrieval window).

#include <span>

#include "app/command_entries.hpp"

namespace kelno {

std::span<const NamedEntry> app_command_entries();

}  // namespace kelno
