/*
 * Binds the three legacy-migration command names to handlers that read JSON arguments, call the
 * migration functions and answer with JSON. Import and skip both answer with the receipt their
 * decision produced, while preview writes its flags and category summaries itself.
 */
#include "migration/commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/command_args.hpp"
#include "migration/catalogue.hpp"
#include "migration/import.hpp"
#include "migration/records.hpp"

namespace kelno {
namespace {

// A failed decision passes its error text on unchanged; a success answers with the receipt as
// JSON, so import and skip answer in the same shape.
CommandResult decision_answer(const Result<migration::Receipt>& decision) {
    if (!decision) return fail(decision.error());
    return migration::receipt_json(*decision);
}

void invoke_legacy_migration_import(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    // categories_selected is required. The language and font size are optional and passed on
    // without being checked here.
    KELNO_ARG(selected, args->get("categories_selected", json::list(json::text)));
    KELNO_ARG(language, args->get<std::optional<std::string>>("legacy_language"));
    KELNO_ARG(font_size, args->get("legacy_font_size", json::optional(json::u32)));
    answer(inv, decision_answer(migration::import_legacy_migration(app, *selected, *language, *font_size)));
}

void invoke_legacy_migration_preview(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(language, a->get<std::optional<std::string>>("legacy_language"));
    KELNO_ARG(font_size, a->get("legacy_font_size", json::optional(json::u32)));
    KELNO_ARG(preview, migration::legacy_migration_preview(app, *language, *font_size));
    json::Writer w;
    // The page's keys are camelCase. "categories" comes last, and legacy_categories_json writes
    // its array into the object still open here.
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

void invoke_legacy_migration_skip(AppContext& app, Invocation&& inv) {
    answer(inv, decision_answer(migration::skip_legacy_migration(app)));
}

// These names are the ones callers invoke. The array has static storage, so the span returned
// below stays valid for the whole run.
constexpr std::array kEntries{
    NamedEntry{"legacy_migration_import", &invoke_legacy_migration_import},
    NamedEntry{"legacy_migration_preview", &invoke_legacy_migration_preview},
    NamedEntry{"legacy_migration_skip", &invoke_legacy_migration_skip},
};

}  // namespace

std::span<const NamedEntry> migration_command_entries() { return kEntries; }

}  // namespace kelno
