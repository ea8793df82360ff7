/*
 * Binds three named commands to handlers. Each handler parses its arguments, requires a signed-in
 * account, and answers with the compact JSON record or the error. The get handler only reads. Save
 * and reset pass the application's ModelConfigState so that their writes take turns.
 */
#include "model_configs/commands.hpp"

#include <array>
#include <string>

#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "model_configs/model_config.hpp"

namespace kelno::model_configs {
namespace {

// On failure, KELNO_TRY returns the error as the command's answer; otherwise the answer is the
// record's JSON.
CommandResult record_answer(const Result<ModelConfig>& c) {
    KELNO_TRY(c);
    return model_config_json(*c);
}

// What is stored or built in for the name, exactly as passed (not trimmed),
// else the bare record.
void invoke_model_config_get(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(name, args->get<std::string>("name"));
    KELNO_ACCOUNT(account);
    auto found = model_config_for(*account, *name);
    answer(inv, model_config_json(found ? *found : bare_model_config(*name)));
}

void invoke_model_config_save(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // The argument is parsed with model_config_record, so a missing or null name is refused before
    // save's own checks run.
    KELNO_ARG(config, args->get("config", model_config_record()));
    KELNO_ACCOUNT(account);
    answer(inv,
           record_answer(save_model_config(app.state<ModelConfigState>(), *account, std::move(*config))));
}

void invoke_model_config_reset(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(name, args->get<std::string>("name"));
    KELNO_ACCOUNT(account);
    answer(inv, record_answer(reset_model_config(app.state<ModelConfigState>(), *account, *name)));
}

// The names are in byte order, and the table is exposed as a span without copying.
constexpr std::array kEntries{
    NamedEntry{"model_config_get", &invoke_model_config_get},
    NamedEntry{"model_config_reset", &invoke_model_config_reset},
    NamedEntry{"model_config_save", &invoke_model_config_save},
};

}  // namespace

std::span<const NamedEntry> model_configs_command_entries() { return kEntries; }

}  // namespace kelno::model_configs
