#pragma once
// The managed state objects of the window program. One instance of each lives
// as long as the application; members are created in this order.

#include <memory>

#include "agent_modes/mode.hpp"
#include "auth/session_store.hpp"
#include "background/state.hpp"
#include "engine/state.hpp"
#include "migration/state.hpp"
#include "model_lab/state.hpp"
#include "permissions/settings.hpp"
#include "profile/state.hpp"
#include "python_worker/state.hpp"
#include "settings/page_sync.hpp"
#include "skills_mcp/state.hpp"
#include "voice/state.hpp"

namespace kelno {

struct AppState {
    AuthState auth;
    SidecarState sidecar;
    ModelState model;
    SettingsState settings;
    VoiceState voice;
    std::shared_ptr<WorkerState> workers = std::make_shared<WorkerState>();
    std::shared_ptr<McpState> mcp = std::make_shared<McpState>();
    ModelLabState model_lab;
    std::shared_ptr<BackgroundState> background = std::make_shared<BackgroundState>();
    // Further application-wide state that is not one of the managed objects.
    AgentModeState agent_mode;
    migration::MigrationState migration;
    ProfileState profile;
    SettingsPages page_settings;
};

}  // namespace kelno
