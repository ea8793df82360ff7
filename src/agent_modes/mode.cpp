#include "agent_modes/mode.hpp"

#include <atomic>
#include <string>

namespace kelno {
namespace {

std::atomic<AgentMode> g_mode{AgentMode::Build};
std::atomic<bool> g_auto_approve{false};

}  // namespace

std::optional<AgentMode> agent_mode_from_text(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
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
        case AgentMode::Build: break;
    }
    return "build";
}

void set_agent_mode(AgentMode mode) { g_mode.store(mode); }
AgentMode current_agent_mode() { return g_mode.load(); }

void set_auto_approve(bool on) { g_auto_approve.store(on); }
bool auto_approve() { return g_auto_approve.load(); }

}  // namespace kelno
