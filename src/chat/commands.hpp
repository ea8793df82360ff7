#pragma once
// Entries of the chat area's commands: chat (one turn, chat/turn.hpp),
// preflight_model (the launch preflight for the current tier),
// stop_generation (chat/stop_flag.hpp) and the chat_history_* commands
// (chat/history.hpp).

#include <span>

#include "core/command.hpp"

namespace kelno::chat {

std::span<const NamedEntry> chat_command_entries();

}  // namespace kelno::chat
