/*
 * Answers which capabilities the account's machine offers. capabilities_for_tier loads the
 * capability registry through the account, validates it and writes each judged row as a JSON
 * object. Both commands read the account's current profile from the app's ProfileState and pass
 * its effective tier. The report command instead takes its rows and JSON from the permissions
 * module, in the requested language.
 */
#include "chat/model_capabilities.hpp"

#include <array>

#include "core/command_args.hpp"
#include "foundation/json.hpp"
#include "permissions/capability_registry.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"

namespace kelno::chat {

Result<std::string> capabilities_for_tier(const AccountScope& account, profile::Tier tier) {
    KELNO_ASSIGN_OR_RETURN(auto registry, permissions::load_capability_registry(&account));
    // Validation runs before judging, so a registry with any problem answers only that error and
    // never a partial array.
    KELNO_TRY(permissions::validate_capability_registry(registry.capabilities));
    json::Writer w;
    w.begin_array();
    for (const auto& row : permissions::capability_status(registry.capabilities, tier)) {
        w.begin_object().member("id", row.id).member("what", row.what).member("available", row.available);
        // The "reason" key is written only when the row carries one, so the object then has four
        // keys instead of three.
        if (row.reason) w.member("reason", *row.reason);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

namespace {

void invoke_capabilities_for_model(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    const auto current = profile::current_profile(app.state<profile::ProfileState>(), *account);
    answer(inv, capabilities_for_tier(*account, profile::effective_tier(current)));
}

// The registry judged for the machine's effective tier, in the language the
// page asks for ("en" gives English texts, anything else Russian).
void invoke_capabilities_report(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(lang, a->get<std::string>("lang"));
    KELNO_ACCOUNT(account);
    const auto current = profile::current_profile(app.state<profile::ProfileState>(), *account);
    auto report =
        permissions::capabilities_report_rows(account.get(), profile::effective_tier(current), lang == "en");
    // The explicit CommandResult gives both branches of the conditional the same type, so the JSON
    // text and the failure can share one answer call.
    answer(inv, report ? CommandResult(permissions::capabilities_report_json(*report))
                       : fail(std::move(report.error())));
}

constexpr std::array kEntries{
    NamedEntry{"capabilities_for_model", &invoke_capabilities_for_model},
    NamedEntry{"capabilities_report", &invoke_capabilities_report},
};

}  // namespace

std::span<const NamedEntry> model_capabilities_command_entries() { return kEntries; }

}  // namespace kelno::chat
