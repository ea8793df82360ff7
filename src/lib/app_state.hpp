#pragma once
// The managed state objects of the window program. One instance of each lives
// as long as the application; members are created in this order.

#include <memory>

#include "auth/session.hpp"
#include "background/state.hpp"
#include "engine/state.hpp"
#include "model_lab/state.hpp"
#include "permissions/settings.hpp"
#include "python_worker/state.hpp"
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
};

}  // namespace kelno
