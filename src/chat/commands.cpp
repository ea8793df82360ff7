/*
 * Binds the chat area's command names to handlers that read their arguments from the call, look up
 * the signed-in account and answer with JSON text or an error. Commands that change the stored
 * history first start an account task, which the history functions consult before every write,
 * while list and get only read the file. preflight_model reports on an outside server when the
 * settings name an active one, and otherwise checks the current tier against the recipe catalog.
 */
#include "chat/commands.hpp"

#include <array>
#include <optional>
#include <string>

#include "chat/history.hpp"
#include "chat/preflight.hpp"
#include "chat/stop_flag.hpp"
#include "chat/turn.hpp"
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

// There are two paths: an active outside server yields a report holding only its label and the
// models folder, and otherwise the report comes from preflight_check.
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
    // The tier is the effective one of the account's current profile, as held in the app's
    // ProfileState.
    const profile::Tier tier =
        profile::effective_tier(profile::current_profile(app.state<profile::ProfileState>(), account));
    // A catalog that fails to load answers with its error instead of a report.
    KELNO_ASSIGN_OR_RETURN(const recipes::Catalog catalog, recipes::load_recipe_catalog());
    return preflight_report_json(preflight_check(tier, catalog, engine::models_dir()));
}

void invoke_preflight_model(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, preflight_model(app, *account));
}

// One chat turn; its request id once the answer has ended or was stopped.
void invoke_chat(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // messages is required; max_tokens and request_id may be absent and are then passed on as
    // empty optionals.
    KELNO_ARG(messages, args->get("messages", json::list(turn_message_record())));
    KELNO_ARG(max_tokens, args->get("max_tokens", json::optional(json::u32)));
    KELNO_ARG(request_id, args->get("request_id", json::optional(json::u64)));
    auto id = stream_chat(app, TurnRequest{std::move(*messages), *max_tokens, *request_id});
    // The request id is sent as a decimal string.
    answer(inv, id ? CommandResult(std::to_string(*id)) : fail(std::move(id.error())));
}

// null, or the login error.
void invoke_stop_generation(AppContext& app, Invocation&& inv) { answer_status(inv, request_stop(app)); }

// The summaries of the account's conversations, newest first.
void invoke_chat_history_list(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, summaries_json(load_chat_history(account->paths())));
}

// The conversation with that id, or "чат не найден".
void invoke_chat_history_get(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(id, args->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    // A history file that cannot be read loads as empty, so it also gets the not-found error.
    for (const Conversation& c : load_chat_history(account->paths())) {
        if (c.id == *id) return answer(inv, conversation_json(c));
    }
    answer(inv, fail("чат не найден"));
}

// The conversation as stored.
void invoke_chat_history_save(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // An absent or blank id makes save_conversation create a new one.
    KELNO_ARG(id, args->get<std::optional<std::string>>("id"));
    KELNO_ARG(messages, args->get("messages", json::list(chat_message_record())));
    KELNO_ACCOUNT(account);
    // save_conversation checks this task before writing, so a sign-out during the call stops the
    // write.
    const AccountTask task = account->start_task();
    auto stored = save_conversation(task, std::move(*id), std::move(*messages));
    answer(inv, stored ? CommandResult(conversation_json(*stored)) : fail(std::move(stored.error())));
}

// The summaries of what remains.
void invoke_chat_history_delete(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(id, args->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    const AccountTask task = account->start_task();
    auto left = delete_conversation(task, *id);
    answer(inv, left ? CommandResult(summaries_json(std::move(*left))) : fail(std::move(left.error())));
}

// null.
void invoke_chat_history_clear(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    const AccountTask task = account->start_task();
    answer_status(inv, clear_chat_history(task));
}

// Kept in name order, with one handler for each name.
constexpr std::array kEntries{
    NamedEntry{"chat", &invoke_chat},
    NamedEntry{"chat_history_clear", &invoke_chat_history_clear},
    NamedEntry{"chat_history_delete", &invoke_chat_history_delete},
    NamedEntry{"chat_history_get", &invoke_chat_history_get},
    NamedEntry{"chat_history_list", &invoke_chat_history_list},
    NamedEntry{"chat_history_save", &invoke_chat_history_save},
    NamedEntry{"preflight_model", &invoke_preflight_model},
    NamedEntry{"stop_generation", &invoke_stop_generation},
};

}  // namespace

std::span<const NamedEntry> chat_command_entries() { return kEntries; }

}  // namespace kelno::chat
