// The entries of model_import, model_add and model_hash. Each runs as a task
// of its own (the table marks them asynchronous), so the copying and hashing
// keep the command thread free.

#include <array>
#include <filesystem>
#include <string>

#include "chat/library.hpp"
#include "core/command_args.hpp"
#include "core/paths.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/json.hpp"
#include "model_import/import.hpp"

namespace kelno::model_import {
namespace {

// Imports the file at "path" into the models folder and answers the `ImportedModel` JSON. It needs
// only a login, and nothing is written to the hash store.
void invoke_model_import(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(path, a->get<std::string>("path"));
    KELNO_LOGIN();
    auto imported = import_model(std::filesystem::path(*path), engine::models_dir());
    answer(inv, imported ? CommandResult(imported_model_json(*imported)) : fail(std::move(imported.error())));
}

// Needs an account because, after `add_model` succeeds, it answers the account's refreshed model
// list rather than the added name. If listing fails, the command fails even though the file has
// already been copied.
void invoke_model_add(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(path, a->get<std::string>("path"));
    KELNO_ACCOUNT(account);
    if (auto added = add_model(*path, engine::models_dir(), app_data_root()); !added) {
        return answer(inv, fail(std::move(added.error())));
    }
    // Listing runs only after the copy, so the answer includes the new model.
    auto rows = chat::list_models(app, *account);
    answer(inv, rows ? CommandResult(chat::model_entries_json(*rows)) : fail(std::move(rows.error())));
}

// Re-hashes a library model by name and answers its digest, written as one JSON string value.
void invoke_model_hash(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(name, a->get<std::string>("name"));
    KELNO_LOGIN();
    auto digest = rehash_model(*name, engine::models_dir(), app_data_root());
    if (!digest) return answer(inv, fail(std::move(digest.error())));
    json::Writer w;
    w.value(*digest);
    answer(inv, w.take());
}

// Binds each command name to its handler; `model_import_command_entries` exposes this table.
constexpr std::array kEntries{
    NamedEntry{"model_add", &invoke_model_add},
    NamedEntry{"model_hash", &invoke_model_hash},
    NamedEntry{"model_import", &invoke_model_import},
};

}  // namespace

std::span<const NamedEntry> model_import_command_entries() { return kEntries; }

}  // namespace kelno::model_import
