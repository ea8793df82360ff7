/*
 * Holds every command name the shell answers, each with an owner number and a Kind, in a
 * name-sorted row list, and pairs each row with its handler from implemented_entries or, when no
 * list carries the name, with unavailable. The pairing happens once, on the first use of table();
 * find and all only read the result. find binary-searches the rows by name, and dispatch_command
 * uses the Kind found to run a Sync handler on the calling thread or hand any other kind to a
 * spawn callback. A compile-time check keeps the rows sorted, which the search relies on.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <array>

#include "app/command_entries.hpp"

namespace kelno::commands {
namespace {

// Answers a command whose handler is not part of this build yet.
void unavailable(AppContext&, Invocation&& inv) { inv.respond(fail(command_unavailable(inv.name))); }

// One line of the name list, without its handler; table() adds the handler when it builds the
// matching CommandInfo.
struct Row {
    std::string_view name;
    // Copied unchanged into CommandInfo::owner.
    int owner;
    // Read by submit and dispatch_command: only Sync runs on the calling or command thread, while
    // Async and Blocking are spawned on the pool.
    Kind kind;
};

// Sorted by name (bytes).
constexpr Row kRows[] = {
    {"agent_auto_approve", 7, Kind::Sync},
    {"agent_auto_approve_state", 7, Kind::Sync},
    {"agent_chat", 7, Kind::Sync},
    {"agent_decide", 7, Kind::Sync},
    {"agent_mode_allows", 7, Kind::Sync},
    {"agent_mode_current", 7, Kind::Sync},
    {"agent_mode_list", 7, Kind::Sync},
    {"agent_mode_set", 7, Kind::Sync},
    {"agent_open_window", 7, Kind::Async},
    {"agent_reload_skills", 7, Kind::Sync},
    {"agent_select_open_window", 7, Kind::Async},
    {"agent_set_approval", 7, Kind::Sync},
    {"agent_set_executor", 7, Kind::Sync},
    {"agent_tools", 7, Kind::Sync},
    {"attachment_add", 4, Kind::Sync},
    {"attachments_delete", 4, Kind::Sync},
    {"auth_guest", 2, Kind::Sync},
    {"auth_login", 2, Kind::Sync},
    {"auth_logout", 2, Kind::Sync},
    {"auth_profile_delete", 2, Kind::Sync},
    {"auth_profiles_list", 2, Kind::Sync},
    {"auth_register", 2, Kind::Sync},
    {"auth_remember_supported", 2, Kind::Sync},
    {"auth_session", 2, Kind::Sync},
    {"background_cancel", 9, Kind::Sync},
    {"background_clear_finished", 9, Kind::Sync},
    {"background_set_intensity", 9, Kind::Sync},
    {"background_state", 9, Kind::Sync},
    {"bench_last", 13, Kind::Sync},
    {"bench_models", 13, Kind::Blocking},
    {"bench_run", 13, Kind::Blocking},
    {"browse_activity", 8, Kind::Sync},
    {"browse_open_tab", 7, Kind::Sync},
    {"browse_search", 8, Kind::Blocking},
    {"browse_status", 8, Kind::Sync},
    {"browse_tabs", 8, Kind::Sync},
    {"browser_cdp_close", 8, Kind::Sync},
    {"cancel_download", 5, Kind::Sync},
    {"capabilities_for_model", 5, Kind::Blocking},
    {"capabilities_report", 9, Kind::Blocking},
    {"chat", 4, Kind::Async},
    {"chat_history_clear", 4, Kind::Sync},
    {"chat_history_delete", 4, Kind::Sync},
    {"chat_history_get", 4, Kind::Sync},
    {"chat_history_list", 4, Kind::Sync},
    {"chat_history_save", 4, Kind::Sync},
    {"cpu_load_сейчас", 9, Kind::Sync},
    {"cpu_topology", 9, Kind::Blocking},
    {"diagnostics_report", 9, Kind::Blocking},
    {"docs_cli_install", 11, Kind::Async},
    {"docs_cli_status", 11, Kind::Blocking},
    {"docs_launcher_download", 11, Kind::Async},
    {"docs_launcher_status", 11, Kind::Sync},
    {"download_hosts", 5, Kind::Async},
    {"download_model", 5, Kind::Async},
    {"embed_server_stop", 9, Kind::Sync},
    {"engine_download_cuda", 4, Kind::Async},
    {"engine_key_save", 4, Kind::Sync},
    {"engine_profile_apply", 4, Kind::Sync},
    {"engine_profile_delete", 4, Kind::Sync},
    {"engine_profile_probe", 4, Kind::Blocking},
    {"engine_profile_save", 4, Kind::Sync},
    {"engine_profiles_get", 4, Kind::Sync},
    {"engine_status", 4, Kind::Sync},
    {"external_server_probe", 4, Kind::Blocking},
    {"get_profile", 2, Kind::Blocking},
    {"legacy_migration_import", 2, Kind::Blocking},
    {"legacy_migration_preview", 2, Kind::Blocking},
    {"legacy_migration_skip", 2, Kind::Blocking},
    {"loaded_instances", 4, Kind::Sync},
    {"local_engine_key", 4, Kind::Sync},
    {"local_engines_catalog", 4, Kind::Blocking},
    {"mcp_import", 10, Kind::Blocking},
    {"mcp_server_delete", 10, Kind::Sync},
    {"mcp_server_probe", 10, Kind::Blocking},
    {"mcp_server_save", 10, Kind::Sync},
    {"mcp_servers_list", 10, Kind::Sync},
    {"model_add", 5, Kind::Async},
    {"model_bench", 13, Kind::Async},
    {"model_config_get", 5, Kind::Sync},
    {"model_config_reset", 5, Kind::Sync},
    {"model_config_save", 5, Kind::Sync},
    {"model_defaults_get", 2, Kind::Sync},
    {"model_defaults_save", 2, Kind::Sync},
    {"model_delete", 5, Kind::Sync},
    {"model_fit_batch", 5, Kind::Blocking},
    {"model_hash", 5, Kind::Async},
    {"model_import", 5, Kind::Async},
    {"model_inspect", 5, Kind::Blocking},
    {"model_lab_cancel", 13, Kind::Sync},
    {"model_lab_clear_finished", 13, Kind::Sync},
    {"model_lab_jobs", 13, Kind::Sync},
    {"model_lab_quantize", 13, Kind::Sync},
    {"model_lab_refine", 13, Kind::Sync},
    {"model_lab_status", 13, Kind::Sync},
    {"model_log", 4, Kind::Sync},
    {"model_probe", 5, Kind::Async},
    {"model_set_active", 5, Kind::Sync},
    {"model_status", 4, Kind::Sync},
    {"models_directory", 5, Kind::Sync},
    {"models_list", 5, Kind::Sync},
    {"models_open_window", 5, Kind::Async},
    {"models_reveal", 5, Kind::Sync},
    {"network_probe", 1, Kind::Async},
    {"obs_budget", 9, Kind::Sync},
    {"obs_dashboard", 9, Kind::Sync},
    {"obs_metrics", 9, Kind::Sync},
    {"obs_spans", 9, Kind::Sync},
    {"obs_timeline", 9, Kind::Sync},
    {"ocr_download_tessdata", 11, Kind::Blocking},
    {"ocr_extract", 11, Kind::Blocking},
    {"ocr_install_tesseract", 11, Kind::Blocking},
    {"ocr_settings_save", 11, Kind::Sync},
    {"ocr_status", 11, Kind::Blocking},
    {"onboarding_apply", 6, Kind::Sync},
    {"onboarding_confirm", 6, Kind::Sync},
    {"onboarding_current", 6, Kind::Sync},
    {"onboarding_folders", 6, Kind::Sync},
    {"onboarding_preview", 6, Kind::Sync},
    {"onboarding_say", 6, Kind::Sync},
    {"onboarding_set_modes", 6, Kind::Sync},
    {"onboarding_set_paths", 6, Kind::Sync},
    {"onboarding_set_tools", 6, Kind::Sync},
    {"onboarding_set_whole_disk", 6, Kind::Sync},
    {"onboarding_start", 6, Kind::Sync},
    {"open_external", 1, Kind::Sync},
    {"permission_capabilities", 6, Kind::Sync},
    {"permission_set_approval", 6, Kind::Sync},
    {"permission_set_capability", 6, Kind::Sync},
    {"permission_set_executor", 6, Kind::Sync},
    {"permission_set_paths", 6, Kind::Sync},
    {"permission_set_whole_disk", 6, Kind::Sync},
    {"permission_settings", 6, Kind::Sync},
    {"phonon_probe", 12, Kind::Blocking},
    {"preflight_model", 5, Kind::Blocking},
    {"python_gate_audit", 10, Kind::Sync},
    {"python_gate_disable", 10, Kind::Sync},
    {"python_gate_discover", 10, Kind::Blocking},
    {"python_gate_enable", 10, Kind::Sync},
    {"python_gate_set_interpreter", 10, Kind::Blocking},
    {"python_gate_set_limits", 10, Kind::Sync},
    {"python_gate_status", 10, Kind::Sync},
    {"python_run", 10, Kind::Async},
    {"rag_add_file", 9, Kind::Blocking},
    {"rag_add_text", 9, Kind::Sync},
    {"rag_ask", 9, Kind::Sync},
    {"rag_auto_ingest", 9, Kind::Blocking},
    {"rag_embedding_cancel", 9, Kind::Sync},
    {"rag_embedding_download", 9, Kind::Sync},
    {"rag_embedding_status", 9, Kind::Sync},
    {"rag_feedback", 9, Kind::Sync},
    {"rag_index_folder", 9, Kind::Sync},
    {"rag_ingest_dir", 9, Kind::Blocking},
    {"rag_list", 9, Kind::Sync},
    {"rag_open_window", 1, Kind::Async},
    {"rag_reindex", 9, Kind::Blocking},
    {"rag_remove", 9, Kind::Sync},
    {"rag_reset_source_weights", 9, Kind::Sync},
    {"rag_search", 9, Kind::Blocking},
    {"rag_set_mode", 9, Kind::Sync},
    {"rag_set_source_weight", 9, Kind::Sync},
    {"rag_source_weights", 9, Kind::Sync},
    {"rag_stats", 9, Kind::Sync},
    {"rag_tune", 9, Kind::Sync},
    {"repo_files", 5, Kind::Async},
    {"resources_models", 5, Kind::Sync},
    {"runtime_check", 4, Kind::Blocking},
    {"runtime_delete", 4, Kind::Sync},
    {"runtime_install", 4, Kind::Async},
    {"runtime_list", 4, Kind::Sync},
    {"runtime_offers", 4, Kind::Sync},
    {"runtime_reveal", 4, Kind::Sync},
    {"runtime_set_active", 4, Kind::Sync},
    {"search_models", 5, Kind::Async},
    {"set_context", 2, Kind::Sync},
    {"set_profile_tier", 2, Kind::Sync},
    {"settings_export", 2, Kind::Sync},
    {"settings_get", 2, Kind::Sync},
    {"settings_import", 2, Kind::Sync},
    {"settings_reset", 2, Kind::Sync},
    {"settings_save", 2, Kind::Sync},
    {"shell_run", 8, Kind::Blocking},
    {"skill_allow", 10, Kind::Sync},
    {"skill_mcp_call", 10, Kind::Async},
    {"skill_mcp_start", 10, Kind::Async},
    {"skill_mcp_status", 10, Kind::Sync},
    {"skill_mcp_stop", 10, Kind::Sync},
    {"skill_python_run", 10, Kind::Async},
    {"skill_python_status", 10, Kind::Sync},
    {"skill_quarantine", 10, Kind::Sync},
    {"skill_quarantine_list", 10, Kind::Sync},
    {"skill_scan", 10, Kind::Blocking},
    {"skill_venv_create", 10, Kind::Async},
    {"skill_venv_delete", 10, Kind::Sync},
    {"skill_worker_call", 10, Kind::Async},
    {"skill_worker_start", 10, Kind::Async},
    {"skill_worker_status", 10, Kind::Sync},
    {"skill_worker_stop", 10, Kind::Sync},
    {"skills_allow", 10, Kind::Sync},
    {"skills_disable", 10, Kind::Sync},
    {"skills_enable", 10, Kind::Sync},
    {"skills_list", 10, Kind::Sync},
    {"skills_open", 10, Kind::Sync},
    {"skills_quarantine", 10, Kind::Sync},
    {"skills_read", 10, Kind::Sync},
    {"speech_studio_probe", 12, Kind::Blocking},
    {"start_model", 4, Kind::Async},
    {"stop_agent", 7, Kind::Sync},
    {"stop_generation", 4, Kind::Sync},
    {"stop_model", 4, Kind::Sync},
    {"tool_guides", 8, Kind::Sync},
    {"verification_status", 9, Kind::Sync},
    {"voice_audio_set", 12, Kind::Sync},
    {"voice_audio_settings", 12, Kind::Sync},
    {"voice_devices", 12, Kind::Blocking},
    {"voice_disable", 12, Kind::Sync},
    {"voice_enable", 12, Kind::Blocking},
    {"voice_hear", 12, Kind::Blocking},
    {"voice_hotkey_disable", 12, Kind::Sync},
    {"voice_hotkey_enable", 12, Kind::Sync},
    {"voice_hotkey_set", 12, Kind::Sync},
    {"voice_record_start", 12, Kind::Sync},
    {"voice_record_stop", 12, Kind::Blocking},
    {"voice_say", 12, Kind::Blocking},
    {"voice_status", 12, Kind::Sync},
    {"voice_theme_set", 12, Kind::Sync},
    {"voice_theme_settings", 12, Kind::Sync},
    {"whmcs_clear_credentials", 14, Kind::Sync},
    {"whmcs_settings_get", 14, Kind::Sync},
    {"whmcs_settings_save", 14, Kind::Sync},
    {"whmcs_test_connection", 14, Kind::Blocking},
    {"whmcs_web_open", 14, Kind::Sync},
    {"work_memory_clear", 9, Kind::Sync},
    {"work_memory_delete", 9, Kind::Sync},
    {"work_memory_list", 9, Kind::Sync},
    {"память_сейчас", 9, Kind::Sync},
};

// Sizes the CommandInfo array, so adding a row needs no other change here.
constexpr std::size_t kCount = std::size(kRows);

// A linear scan of the combined list that returns the first entry whose name matches exactly. A
// row whose name no list carries gets unavailable, which answers with command_unavailable. An
// entry whose name has no row is never reached, since find only knows the rows. For example,
// "ocr_settings_save" resolves to the builtin stub in command_entries.cpp, because the builtins
// lead the list.
Entry entry_for(std::string_view name) {
    for (const auto& b : implemented_entries()) {
        if (b.name == name) return b.entry;
    }
    return &unavailable;
}

// Built once, thread-safely, as a function-local static; every row's handler is resolved here, so
// the cost of entry_for's scans is paid only on first use. Index i of the result matches kRows[i],
// so the array keeps the rows' sort order.
const std::array<CommandInfo, kCount>& table() {
    static const auto t = [] {
        std::array<CommandInfo, kCount> out{};
        for (std::size_t i = 0; i < kCount; ++i) {
            // entry_for runs once per row here, so each of the kCount rows scans the whole
            // combined list once.
            out[i] = CommandInfo{kRows[i].name, kRows[i].owner, kRows[i].kind, entry_for(kRows[i].name)};
        }
        return out;
    }();
    return t;
}

// Fails the build when a row is out of order. string_view's < compares bytes as unsigned char, so
// a shorter name sorts before any longer name it prefixes ("agent_auto_approve" before
// "agent_auto_approve_state"). A non-ASCII UTF-8 byte sorts after any ASCII byte at the same
// position.
static_assert(std::is_sorted(std::begin(kRows), std::end(kRows),
                             [](const Row& a, const Row& b) { return a.name < b.name; }));

}  // namespace

// lower_bound with a name-only comparator finds the first row not less than name, and the equality
// test then keeps only exact hits. For example, "chat" lands on the "chat" row, just before
// "chat_history_clear", and is found. "cha" also lands on "chat" but differs, so the result is
// nullptr. A name after the last row gives end() and nullptr. A returned pointer refers into the
// static table and stays valid.
const CommandInfo* find(std::string_view name) {
    const auto& t = table();
    auto it = std::lower_bound(t.begin(), t.end(), name,
                               [](const CommandInfo& c, std::string_view n) { return c.name < n; });
    return it != t.end() && it->name == name ? &*it : nullptr;
}

// A view of the whole static table, in name order.
std::span<const CommandInfo> all() { return table(); }

}  // namespace kelno::commands

namespace kelno {

// Returns true once the call has been run or handed over, not when it is answered; the answer goes
// through the invocation's own responder.
bool dispatch_command(AppContext& app, Invocation inv,
                      const std::function<void(std::function<void()>)>& spawn) {
    const auto* cmd = commands::find(inv.name);
    // An unknown name drops inv without any answer; answering is left to the caller, which gets
    // false.
    if (cmd == nullptr) return false;
    if (cmd->kind == commands::Kind::Sync) {
        // Sync handlers run to their end here, on whichever thread called; in the bridge that is
        // the command thread.
        cmd->entry(app, std::move(inv));
    } else {
        // app is captured by reference, so it must outlive the task; mutable lets the captured inv
        // be moved into the handler.
        spawn([&app, entry = cmd->entry, inv = std::move(inv)]() mutable { entry(app, std::move(inv)); });
    }
    return true;
}

// The English text the bridge's callers answer with when find fails, for example "Command foo not
// found".
std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// The text that both unavailable here and not_yet in command_entries.cpp answer with.
std::string command_unavailable(std::string_view name) {
    return "команда " + std::string(name) + " пока недоступна";
}

}  // namespace kelno
