#include "settings/commands.hpp"

namespace kelno {

std::span<const commands::NamedEntry> settings_command_entries() { return {}; }

}  // namespace kelno
