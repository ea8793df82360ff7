// The entries this build implements, and the entries the dispatcher itself
// owns: they read their arguments here and call the owning area's handler.

#include "lib/command_entries.hpp"

#include <array>
#include <optional>
#include <vector>

#include "auth/commands.hpp"
#include "bench/request.hpp"
#include "lib/app.hpp"
#include "lib/app_commands.hpp"
#include "lib/command_args.hpp"
#include "lib/paths.hpp"
#include "migration/catalogue.hpp"
#include "migration/commands.hpp"
#include "net/commands.hpp"
#include "profile/commands.hpp"
#include "rag_commands/rag_ask.hpp"
#include "settings/commands.hpp"

namespace kelno::commands {
namespace {

// Entries without a handler in this build answer with the unavailable text for their own command
// name.
CommandResult not_yet(const Invocation& inv) {
    return fail(command_unavailable(inv.name));
}

void invoke_rag_ask(App& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    // The text argument is required and must be a string; it is passed to rag_ask unchanged.
    KELNO_ARG(text, a->get<std::string>("text"));
    answer_status(inv, rag_ask(app, *text));
}

void invoke_bench_run(App&, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    // The request is read against bench_request_record before answering. Once it has been read,
    // the answer is always the unavailable error.
    KELNO_ARG(request, a->get("request", bench_request_record()));
    answer(inv, not_yet(inv));
}

void invoke_ocr_settings_save(App&, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(engine, a->get<std::string>("engine"));
    KELNO_ARG(languages, a->get<std::string>("languages"));
    // max_pages and dpi are read as unsigned 32-bit values; all four arguments are read before the
    // unavailable answer.
    KELNO_ARG(max_pages, a->get("max_pages", json::u32));
    KELNO_ARG(dpi, a->get("dpi", json::u32));
    answer(inv, not_yet(inv));
}

void invoke_python_gate_set_interpreter(App&, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(path, a->get<std::string>("path"));
    answer(inv, not_yet(inv));
}

void invoke_legacy_migration_preview(App& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    // Both legacy values are optional, so a call may omit them and the preview receives empty
    // optionals.
    KELNO_ARG(language, a->get<std::optional<std::string>>("legacy_language"));
    KELNO_ARG(font_size, a->get("legacy_font_size", json::optional(json::u32)));
    // The preview call goes through the same KELNO_ARG step as the arguments, and its value is
    // used through the pointer-like preview.
    KELNO_ARG(preview, migration::legacy_migration_preview(app, *language, *font_size));
    json::Writer w;
    // The answer is a JSON object with camelCase keys. The categories value is written by the
    // migration area's serializer between key and end_object.
    w.begin_object()
        .member("pending", preview->pending)
        .member("alreadyDecided", preview->already_decided)
        .member("alreadyClaimed", preview->already_claimed)
        .member("guest", preview->guest)
        .member("browserPreferences", preview->browser_preferences)
        .key("categories");
    migration::legacy_categories_json(w, preview->categories);
    w.end_object();
    answer(inv, w.take());
}

// Entries whose handler first needs a signed-in user.
void invoke_with_login(App& app, Invocation&& inv) {
    // KELNO_LOGIN runs first; when it lets the call through, the answer is still the unavailable
    // error.
    KELNO_LOGIN();
    answer(inv, not_yet(inv));
}

// The dispatcher's own entries, placed ahead of every area's entries by implemented_entries.
constexpr std::array kBuiltinEntries{
    NamedEntry{"bench_run", &invoke_bench_run},
    NamedEntry{"docs_cli_status", &invoke_with_login},
    NamedEntry{"docs_launcher_status", &invoke_with_login},
    NamedEntry{"legacy_migration_preview", &invoke_legacy_migration_preview},
    NamedEntry{"ocr_settings_save", &invoke_ocr_settings_save},
    NamedEntry{"python_gate_set_interpreter", &invoke_python_gate_set_interpreter},
    NamedEntry{"rag_ask", &invoke_rag_ask},
};

}  // namespace

std::span<const NamedEntry> implemented_entries() {
    // The list is built on the first call by a static initializer that C++ runs once, even across
    // threads. Later calls return the same vector, so the span stays valid for the rest of the
    // program.
    static const std::vector<NamedEntry> all = [] {
        std::vector<NamedEntry> out(kBuiltinEntries.begin(), kBuiltinEntries.end());
        // The area lists are appended in this fixed order after the built-in entries; the
        // application area contributes an empty list.
        for (auto area : {app_command_entries(), auth_command_entries(), settings_command_entries(),
                          net_command_entries(), profile_command_entries(), migration_command_entries()}) {
            out.insert(out.end(), area.begin(), area.end());
        }
        return out;
    }();
    return all;
}

}  // namespace kelno::commands
