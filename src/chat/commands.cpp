#include "chat/commands.hpp"

#include <array>
#include <optional>
#include <string>

#include "chat/preflight.hpp"
#include "chat/stop_flag.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/utf8.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "recipes/catalog.hpp"
#include "settings/store.hpp"

namespace kelno::chat {
namespace {

// SEAM (outside servers): which outside server replaces the local one is the
// engine area's decision (engine profiles with their stored keys), which is
// not in this build yet. The preflight needs only its label, so this follows
// the same order: the active engine profile when its address is not blank,
// else the enabled external section with an address; none means the local
// server. Replace it with the engine's own choice once it exists.
std::optional<std::string> active_external_label(const settings::AppSettings& s) {
    if (s.active_engine_profile) {
        for (const auto& p : s.engine_profiles) {
            if (p.id != *s.active_engine_profile) continue;
            if (!utf8::trim(p.url).empty()) return external_engine_label(p.model, p.url);
            break;
        }
    }
    if (s.external.enabled && !utf8::trim(s.external.url).empty())
        return external_engine_label(s.external.model, s.external.url);
    return std::nullopt;
}

CommandResult preflight_model(AppContext& app, AccountScope& account) {
    // An unreadable settings record only means no outside server is known.
    if (auto s = settings::load_settings(account)) {
        if (auto label = active_external_label(*s)) {
            PreflightReport outside;
            outside.usable_recipe = std::move(*label);
            outside.models_dir = engine::models_dir().string();
            return preflight_report_json(outside);
        }
    }
    const profile::Tier tier =
        profile::effective_tier(profile::current_profile(app.state<profile::ProfileState>(), account));
    KELNO_ASSIGN_OR_RETURN(const recipes::Catalog catalog, recipes::load_recipe_catalog());
    return preflight_report_json(preflight_check(tier, catalog, engine::models_dir()));
}

void invoke_preflight_model(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, preflight_model(app, *account));
}

// null, or the login error.
void invoke_stop_generation(AppContext& app, Invocation&& inv) { answer_status(inv, request_stop(app)); }

constexpr std::array kEntries{
    NamedEntry{"preflight_model", &invoke_preflight_model},
    NamedEntry{"stop_generation", &invoke_stop_generation},
};

}  // namespace

std::span<const NamedEntry> chat_command_entries() { return kEntries; }

}  // namespace kelno::chat
