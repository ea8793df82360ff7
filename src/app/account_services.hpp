#pragma once
// The one list of what ends when an account's scope closes (at logout and
// when the program quits), and the wind-down of the whole program.

namespace kelno {

struct App;
class AccountScope;

// Registers the stop steps of an account that has just signed in, in the
// order they run: "stop_agent", "auto_approve_off", "close_cdp_session",
// "close_browse_client", "stop_all_workers", "stop_all_skill_mcp_servers",
// "request_stop", "push_to_talk_off", "stop_voice", "stop_idle_unload", "stop_sidecar",
// "clear_model_status", "stop_legacy_migration".
void register_account_services(App& app, AccountScope& scope);

// Ends everything the program runs, whatever is running: first the signed-in
// account's scope (its tasks and stop steps), then the application-wide
// services that may run without an account: Python workers, skill MCP
// servers, speech recognition, the chat model server and the embedding
// servers. Called when the program quits, after its event loop has ended.
void wind_down(App& app);

}  // namespace kelno
