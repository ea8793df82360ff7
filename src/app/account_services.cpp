#include "app/account_services.hpp"

#include "agent/stop.hpp"
#include "app/app.hpp"
#include "core/account_scope.hpp"
#include "engine/idle_unload.hpp"
#include "engine/stop.hpp"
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
    scope.add_stop_step("stop_agent", [&app] { (void)agent::stop_agent(app); });
    scope.add_stop_step("auto_approve_off", [&st] { st.agent_mode.auto_approve.store(false); });
    scope.add_stop_step("close_cdp_session", [] { tools::close_cdp_session(); });
    scope.add_stop_step("close_browse_client", [] { tools::close_browse_client(); });
    scope.add_stop_step("stop_all_workers", [&st] { python_worker::stop_all_workers(*st.workers); });
    scope.add_stop_step("stop_all_skill_mcp_servers",
                        [&st] { skills_mcp::stop_all_skill_mcp_servers(*st.mcp); });
    // The scope runs its own steps, so it is alive whenever this one runs.
    scope.add_stop_step("request_stop", [&scope] { scope.stop_generations(); });
    scope.add_stop_step("push_to_talk_off", [&st] { voice::disable_push_to_talk(st.voice); });
    scope.add_stop_step("stop_voice", [&st] { voice::stop_voice(st.voice); });
    // The idle watcher runs while the account is signed in.
    scope.add_stop_step("stop_idle_unload", engine::start_idle_unload_watcher(app, scope));
    scope.add_stop_step("stop_sidecar", [&st] { engine::stop_sidecar(st.sidecar); });
    scope.add_stop_step("clear_model_status", [&st] { engine::clear_model_status(st.model); });
    // A legacy import in progress undoes itself before the account goes.
    scope.add_stop_step("stop_legacy_migration", [&st] { migration::stop_legacy_migration(st.migration); });
}

void wind_down(App& app) {
    if (auto scope = app.account()) (*scope)->close();
    AppState& st = app.states;
    python_worker::stop_all_workers(*st.workers);
    skills_mcp::stop_all_skill_mcp_servers(*st.mcp);
    voice::stop_voice(st.voice);
    engine::stop_sidecar(st.sidecar);
    memory::stop_embedding_servers();
}

}  // namespace kelno
