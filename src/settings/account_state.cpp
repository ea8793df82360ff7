#include "settings/account_state.hpp"

#include <mutex>

#include "agent_modes/mode.hpp"
#include "lib/app.hpp"

namespace kelno {

Status reload_session_state(App& app) {
    reset_permission_settings(app);
    set_agent_mode(AgentMode::Build);
    return {};
}

void reset_permission_settings(App& app) {
    std::lock_guard lock(app.state.settings.mu);
    app.state.settings.settings = Settings{};
}

}  // namespace kelno
