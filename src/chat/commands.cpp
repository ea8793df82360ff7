#include "chat/commands.hpp"

#include <array>
#include <optional>
#include <string>

#include "chat/preflight.hpp"
#include "chat/stop_flag.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "engine/external_engine.hpp"
#include "engine/tool_paths.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "recipes/catalog.hpp"
#include "settings/store.hpp"

namespace kelno::chat {
namespace {

CommandResult preflight_model(AppContext& app, AccountScope& account) {
    // An unreadable settings record only means no outside server is known.
    if (auto s = settings::load_settings(account)) {
        if (auto outside_server = engine::active_external_engine(account.paths(), *s)) {
            PreflightReport outside;
            outside.usable_recipe = outside_server->label();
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
