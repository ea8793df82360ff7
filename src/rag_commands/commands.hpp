#pragma once
// Entries of the retrieval commands this build has.

#include <span>

#include "core/command.hpp"

namespace kelno::rag {

std::span<const NamedEntry> rag_command_entries();

}  // namespace kelno::rag
