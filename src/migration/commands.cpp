#include "migration/commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/command_args.hpp"
#include "migration/import.hpp"
#include "migration/records.hpp"

namespace kelno {
namespace {

CommandResult decision_answer(const Result<migration::Receipt>& decision) {
    if (!decision) return fail(decision.error());
    return migration::receipt_json(*decision);
}

void invoke_legacy_migration_import(App& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(selected, args->get("categories_selected", json::list(json::text)));
    KELNO_ARG(language, args->get<std::optional<std::string>>("legacy_language"));
    KELNO_ARG(font_size, args->get("legacy_font_size", json::optional(json::u32)));
    answer(inv, decision_answer(migration::import_legacy_migration(app, *selected, *language, *font_size)));
}

void invoke_legacy_migration_skip(App& app, Invocation&& inv) {
    answer(inv, decision_answer(migration::skip_legacy_migration(app)));
}

constexpr std::array kEntries{
    commands::NamedEntry{"legacy_migration_import", &invoke_legacy_migration_import},
    commands::NamedEntry{"legacy_migration_skip", &invoke_legacy_migration_skip},
};

}  // namespace

std::span<const commands::NamedEntry> migration_command_entries() { return kEntries; }

}  // namespace kelno
