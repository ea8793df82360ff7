#pragma once
// Entries of the chat area's commands: preflight_model (the launch preflight
// for the current tier) and stop_generation (chat/stop_flag.hpp).

#include <span>

#include "core/command.hpp"

namespace kelno::chat {

std::span<const NamedEntry> chat_command_entries();

}  // namespace kelno::chat
