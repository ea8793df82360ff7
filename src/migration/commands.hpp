#pragma once
// Entries of the legacy-migration commands legacy_migration_import and
// legacy_migration_skip. The preview is one of the dispatcher's own entries
// (lib/command_entries.cpp) and calls legacy_migration_preview.

#include <span>

#include "lib/command_entries.hpp"

namespace kelno {

std::span<const commands::NamedEntry> migration_command_entries();

}  // namespace kelno
