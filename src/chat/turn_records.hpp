#pragma once
// The observability record of a finished chat turn in the account's memory
// database: one trace "chat", its span "chat.turn" and the turn's metrics.
// Recording never changes the turn's result: every failure is dropped.
//
// Process-wide state: the last number given to a trace or span id, so that
// ids stay unique within the process even when two turns end in the same
// tick of a coarse clock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/account_scope.hpp"

namespace kelno::chat {

struct TurnFigures {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<float> tok_s;
};

// Writes the record of a turn that began at `start` (the latency runs from
// it to now). Writes nothing once the task can no longer write.
void record_chat_turn(const AccountTask& task, const TurnFigures& figures,
                      std::chrono::steady_clock::time_point start);

}  // namespace kelno::chat
