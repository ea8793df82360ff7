#include "auth/commands.hpp"

namespace kelno {

std::span<const commands::NamedEntry> auth_command_entries() { return {}; }

}  // namespace kelno
