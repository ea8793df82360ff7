#pragma once
// Entries of the benchmark commands.

#include <span>

#include "core/command.hpp"

namespace kelno::bench {

std::span<const NamedEntry> bench_command_entries();

}  // namespace kelno::bench
