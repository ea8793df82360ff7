/*
 * Supplies the application area's command entries; the list is empty.
 */
#include "lib/app_commands.hpp"

namespace kelno {

std::span<const commands::NamedEntry> app_command_entries() { return {}; }

}  // namespace kelno
