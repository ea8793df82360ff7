/*
 * Binds the engine-profile and probe command names to handlers. Each handler reads its arguments
 * from the invocation, resolves the signed-in account and replies through answer(). The five
 * profile handlers pass the Result<std::string> from the engine_profile functions straight through
 * answer_of. The two probes turn the model ids from probe_external_server into a JSON array with
 * ids_json. external_command_entries hands the fixed table to whoever registers the commands.
 */
#include "engine/external_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/account_scope.hpp"
#include "core/command_args.hpp"
#include "engine/engine_profiles.hpp"
#include "engine/external_engine.hpp"
#include "foundation/json.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace {

// Moves the text or the error out of the result, so `view` is not usable after this call.
CommandResult answer_of(Result<std::string> view) {
    return view ? CommandResult(std::move(*view)) : fail(std::move(view.error()));
}

// An error is passed on unchanged. Otherwise ids a and b become the JSON text ["a","b"], and an
// empty list gives [].
CommandResult ids_json(const Result<std::vector<std::string>>& ids) {
    if (!ids) return fail(ids.error());
    json::Writer w;
    w.begin_array();
    for (const auto& id : *ids) w.value(id);
    w.end_array();
    return w.take();
}

void invoke_engine_profiles_get(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, answer_of(engine_profiles_get(*account)));
}

void invoke_engine_profile_save(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(name, a->get<std::string>("name"));
    KELNO_ARG(api_key, a->get<std::optional<std::string>>("api_key"));
    KELNO_ACCOUNT(account);
    answer(inv, answer_of(engine_profile_save(*account, *name, *api_key)));
}

void invoke_engine_profile_apply(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    answer(inv, answer_of(engine_profile_apply(*account, *id)));
}

void invoke_engine_profile_delete(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    answer(inv, answer_of(engine_profile_delete(*account, *id)));
}

void invoke_engine_key_save(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(api_key, a->get<std::optional<std::string>>("api_key"));
    KELNO_ACCOUNT(account);
    answer(inv, answer_of(engine_key_save(*account, *api_key)));
}

// Runs as a task of its own (the table marks it blocking), as does the next.
void invoke_external_server_probe(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(url, a->get<std::string>("url"));
    KELNO_ARG(api_key, a->get<std::string>("api_key"));
    KELNO_LOGIN();
    answer(inv, ids_json(probe_external_server(*url, *api_key)));
}

// Unlike external_server_probe, the caller sends only an id: the address comes from the stored
// profile and the key from the account's key store.
void invoke_engine_profile_probe(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    auto s = settings::load_settings(*account);
    if (!s) return answer(inv, fail(std::move(s.error())));
    // The profile is looked up by its id member, and the first match wins if ids repeat.
    const auto it = std::ranges::find(s->engine_profiles, *id, &settings::EngineProfile::id);
    if (it == s->engine_profiles.end()) return answer(inv, fail("профиль не найден"));
    // With no stored key, the empty string makes the probe send no Authorization header.
    const std::string key = engine_key_for(account->paths(), it->id).value_or("");
    answer(inv, ids_json(probe_external_server(it->url, key)));
}

// Pairs each command's dispatch name with its handler, in name order.
constexpr std::array kEntries{
    NamedEntry{"engine_key_save", &invoke_engine_key_save},
    NamedEntry{"engine_profile_apply", &invoke_engine_profile_apply},
    NamedEntry{"engine_profile_delete", &invoke_engine_profile_delete},
    NamedEntry{"engine_profile_probe", &invoke_engine_profile_probe},
    NamedEntry{"engine_profile_save", &invoke_engine_profile_save},
    NamedEntry{"engine_profiles_get", &invoke_engine_profiles_get},
    NamedEntry{"external_server_probe", &invoke_external_server_probe},
};

}  // namespace

std::span<const NamedEntry> external_command_entries() { return kEntries; }

}  // namespace kelno::engine
