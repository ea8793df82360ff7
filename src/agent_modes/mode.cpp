/*
 * Maps agent mode text, case-insensitively, to AgentMode and back to its lowercase id.
 */
#include "agent_modes/mode.hpp"

#include <string>

namespace kelno::agent_modes {
std::optional<AgentMode> agent_mode_from_text(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Only ASCII letters are lowered, so "PLAN" matches.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "plan") return AgentMode::Plan;
    if (lower == "build") return AgentMode::Build;
    if (lower == "think") return AgentMode::Think;
    return std::nullopt;
}

std::string_view agent_mode_id(AgentMode mode) {
    switch (mode) {
        case AgentMode::Plan: return "plan";
        case AgentMode::Think: return "think";
        // Build shares the fallback below, so any value outside the three enumerators also yields
        // "build".
        case AgentMode::Build: break;
    }
    return "build";
}

}  // namespace kelno::agent_modes
