#pragma once
// Entries of the legacy-migration commands: legacy_migration_preview,
// legacy_migration_import and legacy_migration_skip.

#include <span>

#include "core/command.hpp"

namespace kelno {

std::span<const NamedEntry> migration_command_entries();

}  // namespace kelno
