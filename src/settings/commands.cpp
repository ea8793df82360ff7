/*
 * Registers the settings page's commands. Each answers with either the page's view of the whole
 * record or the model defaults alone. Handlers that take arguments read them before they check the
 * account, then call the store, backup or page-sync code. The Result goes to record_answer or
 * model_defaults_answer, which return an error as the command's answer.
 */
#include "settings/commands.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "settings/backup.hpp"
#include "settings/page_sync.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"

namespace kelno::settings {
namespace {

// The "revision" member of the record the page sent back, if it carries one
// (the record's reader skips it like any key that names no field).
struct RevisionOf {
    using type = std::optional<std::string>;
    // Always returns true, so a revision that is missing, not a string, or inside a non-object
    // leaves out unset and never fails the command.
    bool read(json::detail::Cursor&, const json::Node& n, type& out) const {
        if (n.kind != json::Kind::Object) return true;
        const json::Node* r = n.find("revision");
        if (r && r->kind == json::Kind::String) out = r->str;
        return true;
    }
};

// Every command that returns the record shapes it through settings_answer with the page state, so
// the page gets one form.
CommandResult record_answer(AppContext& app, const AccountScope& scope, const Result<AppSettings>& s) {
    KELNO_TRY(s);
    return settings_answer(app.state<SettingsPages>(), scope, *s);
}

CommandResult model_defaults_answer(const Result<AppSettings>& s) {
    KELNO_TRY(s);
    return serialize_model_defaults(s->model_defaults);
}

void invoke_settings_get(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, record_answer(app, *account, load_settings(*account, app.state<SettingsPages>().reads)));
}

void invoke_settings_save(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // The same "settings" argument is read twice: once as the framed record, once only for its
    // revision.
    KELNO_ARG(settings, args->get_framed("settings", app_settings_record()));
    KELNO_ARG(revision, args->get("settings", RevisionOf{}));
    KELNO_ACCOUNT(account);
    answer(inv, record_answer(app, *account,
                              save_page_settings(app.state<SettingsPages>(), *account, std::move(*settings),
                                                 *revision)));
}

void invoke_settings_reset(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, record_answer(app, *account, reset_settings(*account)));
}

void invoke_model_defaults_get(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, model_defaults_answer(load_settings(*account, app.state<SettingsPages>().reads)));
}

void invoke_model_defaults_save(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(defaults, args->get_framed("defaults", model_defaults_record()));
    KELNO_ACCOUNT(account);
    // Only model_defaults changes inside update_settings; the answer carries the defaults of the
    // record it returns.
    answer(inv, model_defaults_answer(update_settings(*account, [&](AppSettings& s) {
               s.model_defaults = *defaults;
               return Status{};
           })));
}

void invoke_settings_export(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    auto text = export_settings(*account);
    // On success the backup text is sent as one JSON string, so the page receives text, not an
    // object.
    if (!text) return answer(inv, fail(std::move(text.error())));
    json::Writer w;
    w.value(*text);
    answer(inv, w.take());
}

void invoke_settings_import(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // The backup arrives as a string under "json", not as a nested object.
    KELNO_ARG(text, args->get<std::string>("json"));
    KELNO_ACCOUNT(account);
    answer(inv, record_answer(app, *account, import_settings(*account, *text)));
}

// Kept in alphabetical order of command name.
constexpr std::array kEntries{
    NamedEntry{"model_defaults_get", &invoke_model_defaults_get},
    NamedEntry{"model_defaults_save", &invoke_model_defaults_save},
    NamedEntry{"settings_export", &invoke_settings_export},
    NamedEntry{"settings_get", &invoke_settings_get},
    NamedEntry{"settings_import", &invoke_settings_import},
    NamedEntry{"settings_reset", &invoke_settings_reset},
    NamedEntry{"settings_save", &invoke_settings_save},
};

}  // namespace

std::span<const NamedEntry> settings_command_entries() { return kEntries; }

}  // namespace kelno::settings
