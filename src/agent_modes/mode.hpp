#pragma once
// The agent's current mode, one for the whole process.

#include <optional>
#include <string_view>

namespace kelno {

enum class AgentMode { Plan = 0, Build = 1, Think = 2 };

// "plan", "build" or "think", any letter case; none for anything else.
std::optional<AgentMode> agent_mode_from_text(std::string_view text);

std::string_view agent_mode_id(AgentMode mode);

void set_agent_mode(AgentMode mode);
AgentMode current_agent_mode();

// The agent's automatic approval of tool calls (off at start and after logout).
void set_auto_approve(bool on);
bool auto_approve();

}  // namespace kelno
