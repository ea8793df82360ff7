#pragma once
// The entries of the commands this build implements. Every other name of the
// command table answers that the command is not available yet.

#include <span>
#include <string_view>

#include "lib/command_table.hpp"

namespace kelno::commands {

struct NamedEntry {
    std::string_view name;
    Entry entry;
};

std::span<const NamedEntry> implemented_entries();

}  // namespace kelno::commands
