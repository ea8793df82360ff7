#include "app/account_services.hpp"

#include "agent/stop.hpp"
#include "engine/stop.hpp"
#include "core/account_scope.hpp"
#include "app/app.hpp"
#include "memory/embed_stop.hpp"
#include "migration/records.hpp"
#include "python_worker/stop.hpp"
#include "skills_mcp/stop.hpp"
#include "tools/browser_sessions.hpp"
#include "voice/stop.hpp"

namespace kelno {

void register_account_services(App& app, AccountScope& scope) {
    // The scope outlives neither the application nor the steps' state.
    AppState& st = app.states;
    std::weak_ptr<AccountScope> weak = scope.weak_from_this();
    scope.add_stop_step("stop_agent", [&app] { (void)stop_agent(app); });
    scope.add_stop_step("auto_approve_off", [&st] { st.agent_mode.auto_approve.store(false); });
    scope.add_stop_step("close_cdp_session", [] { close_cdp_session(); });
    scope.add_stop_step("close_browse_client", [] { close_browse_client(); });
    scope.add_stop_step("stop_all_workers", [&st] { stop_all_workers(*st.workers); });
    scope.add_stop_step("stop_all_skill_mcp_servers", [&st] { stop_all_skill_mcp_servers(*st.mcp); });
    scope.add_stop_step("request_stop", [weak] {
        if (auto s = weak.lock()) s->stop_generations();
    });
    scope.add_stop_step("push_to_talk_off", [&st] { disable_push_to_talk(st.voice); });
    scope.add_stop_step("stop_voice", [&st] { stop_voice(st.voice); });
    scope.add_stop_step("stop_sidecar", [&st] { stop_sidecar(st.sidecar); });
    scope.add_stop_step("clear_model_status", [&st] { clear_model_status(st.model); });
    // A legacy import in progress undoes itself before the account goes.
    scope.add_stop_step("stop_legacy_migration", [&st] { migration::stop_legacy_migration(st.migration); });
}

void wind_down(App& app) {
    if (auto scope = app.account()) (*scope)->close();
    AppState& st = app.states;
    stop_all_workers(*st.workers);
    stop_all_skill_mcp_servers(*st.mcp);
    stop_voice(st.voice);
    stop_sidecar(st.sidecar);
    stop_embedding_servers();
}

}  // namespace kelno
