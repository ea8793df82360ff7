#pragma once
// The permission page's commands and the list of known user folders.

#include <span>

#include "core/command.hpp"

namespace kelno::permissions {

std::span<const NamedEntry> permissions_command_entries();

}  // namespace kelno::permissions
