// The entries of the model library's commands.

#include <array>
#include <string>

#include "chat/library.hpp"
#include "core/command_args.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"

namespace kelno::chat {
namespace {

// Turns a model-list result into the command's answer: the compact JSON array, or the error text
// unchanged.
CommandResult list_answer(Result<std::vector<ModelEntry>> rows) {
    if (!rows) return fail(std::move(rows.error()));
    return model_entries_json(*rows);
}

// Writes the text as one JSON string value, so the page receives a quoted, escaped string instead
// of raw text.
CommandResult text_answer(Result<std::string> text) {
    if (!text) return fail(std::move(text.error()));
    json::Writer w;
    w.value(*text);
    return w.take();
}

void invoke_models_list(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, list_answer(list_models(app, *account)));
}

// The folder's path; the folder is not made.
void invoke_models_directory(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    answer(inv, text_answer(utf8::lossy(engine::models_dir().native())));
}

void invoke_models_reveal(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    answer(inv, text_answer(reveal_models_dir()));
}

void invoke_model_set_active(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(name, a->get<std::string>("name"));
    KELNO_ACCOUNT(account);
    // The name goes to set_active_model untrimmed, so stray spaces make it fail; model_delete's
    // name is trimmed inside delete_model.
    answer(inv, list_answer(set_active_model(app, *account, *name)));
}

void invoke_model_delete(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(name, a->get<std::string>("name"));
    KELNO_ACCOUNT(account);
    // On success the answer is the refreshed list, without the deleted row.
    answer(inv, list_answer(delete_model(app, *account, *name)));
}

// A task of its own (the table marks it asynchronous): it waits for the GUI
// thread to build the window.
void invoke_models_open_window(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    answer_status(inv, open_models_window(app));
}

// library_command_entries returns a span over this static array, so it stays valid for the
// program's whole run.
constexpr std::array kEntries{
    NamedEntry{"model_delete", &invoke_model_delete},
    NamedEntry{"model_set_active", &invoke_model_set_active},
    NamedEntry{"models_directory", &invoke_models_directory},
    NamedEntry{"models_list", &invoke_models_list},
    NamedEntry{"models_open_window", &invoke_models_open_window},
    NamedEntry{"models_reveal", &invoke_models_reveal},
};

}  // namespace

std::span<const NamedEntry> library_command_entries() { return kEntries; }

}  // namespace kelno::chat
