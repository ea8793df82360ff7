#pragma once
// The application: every area's state, owned here and registered with the
// application context that the areas receive (core/app_context.hpp), plus
// what only the assembly needs (the tray). One per window program, created
// first and destroyed last.

#include <functional>
#include <memory>
#include <mutex>

#include "agent_modes/mode.hpp"
#include "app/account_services.hpp"
#include "auth/state.hpp"
#include "background/state.hpp"
#include "chat/turn.hpp"
#include "core/app_context.hpp"
#include "core/events.hpp"
#include "core/session_store.hpp"
#include "core/windows.hpp"
#include "core/work_poster.hpp"
#include "engine/state.hpp"
#include "migration/state.hpp"
#include "model_configs/model_config.hpp"
#include "model_lab/state.hpp"
#include "permissions/state.hpp"
#include "profile/state.hpp"
#include "python_worker/state.hpp"
#include "settings/page_sync.hpp"
#include "skills_mcp/state.hpp"
#include "voice/state.hpp"

namespace kelno {

// The managed state objects of the window program. One instance of each lives
// as long as the application; members are created in this order.
struct AppState {
    auth::AuthState auth;
    engine::SidecarState sidecar;
    engine::ModelState model;
    permissions::PermissionState permissions;
    voice::VoiceState voice;
    std::shared_ptr<python_worker::WorkerState> workers = std::make_shared<python_worker::WorkerState>();
    std::shared_ptr<skills_mcp::McpState> mcp = std::make_shared<skills_mcp::McpState>();
    model_lab::ModelLabState model_lab;
    std::shared_ptr<background::BackgroundState> background = std::make_shared<background::BackgroundState>();
    // Further application-wide state that is not one of the managed objects.
    agent_modes::AgentModeState agent_mode;
    migration::MigrationState migration;
    profile::ProfileState profile;
    settings::SettingsPages page_settings;
    model_configs::ModelConfigState model_configs;
    chat::ChatLimits chat_limits;
};

struct TrayState;

struct App final : AppContext {
    App() : AppContext(session_store_) {
        provide(states.auth);
        provide(states.sidecar);
        provide(states.model);
        provide(states.permissions);
        provide(states.voice);
        provide(*states.workers);
        provide(*states.mcp);
        provide(states.model_lab);
        provide(*states.background);
        provide(states.agent_mode);
        provide(states.migration);
        provide(states.profile);
        provide(states.page_settings);
        provide(states.model_configs);
        provide(states.chat_limits);
        // Every account that signs in gets the application's stop steps.
        sessions().on_open([this](AccountScope& scope) { register_account_services(*this, scope); });
    }

    AppState states;

    // The signed-in account's scope, or "требуется вход в Kelno".
    Result<AccountHandle> account() const { return account_of(*this); }

    // Sends `fn` to the command thread (at once on the caller's thread when
    // there is no bridge), or to the pool for work that may block.
    void post(std::function<void()> fn) {
        if (work)
            work->post(std::move(fn));
        else
            fn();
    }
    void post_blocking(std::function<void()> fn) {
        if (work)
            work->post_blocking(std::move(fn));
        else
            fn();
    }

    // The tray, once the setup hook has built it.
    std::shared_ptr<TrayState> tray() const {
        std::lock_guard lock(tray_mu_);
        return tray_;
    }
    void set_tray(std::shared_ptr<TrayState> tray) {
        std::lock_guard lock(tray_mu_);
        tray_ = std::move(tray);
    }

private:
    SessionStore session_store_;  // handed to the context before it is built; used only after
    mutable std::mutex tray_mu_;
    std::shared_ptr<TrayState> tray_;
};

}  // namespace kelno
