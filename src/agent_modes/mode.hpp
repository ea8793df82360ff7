#pragma once
// The agent's current mode and its automatic approval, held in the
// application state.

#include <atomic>
#include <optional>
#include <string_view>

namespace kelno::agent_modes {

enum class AgentMode { Plan = 0, Build = 1, Think = 2 };

// "plan", "build" or "think", any letter case; none for anything else.
std::optional<AgentMode> agent_mode_from_text(std::string_view text);

std::string_view agent_mode_id(AgentMode mode);

// Read and changed from any thread.
struct AgentModeState {
    std::atomic<AgentMode> mode{AgentMode::Build};
    // The agent's automatic approval of tool calls (off at start and after logout).
    std::atomic<bool> auto_approve{false};
};

}  // namespace kelno::agent_modes
