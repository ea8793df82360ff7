#include "profile/commands.hpp"

namespace kelno {

std::span<const commands::NamedEntry> profile_command_entries() { return {}; }

}  // namespace kelno
