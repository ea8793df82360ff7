// The entries this build implements: every area's list, and the entries of
// commands whose area this build does not have yet (they read their
// arguments and answer that the command is not available).

#include "app/command_entries.hpp"

#include <array>
#include <optional>
#include <vector>

#include "app/app_commands.hpp"
#include "auth/commands.hpp"
#include "bench/commands.hpp"
#include "chat/attachments.hpp"
#include "chat/commands.hpp"
#include "chat/library.hpp"
#include "chat/model_capabilities.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "downloader/download_commands.hpp"
#include "downloader/hub_search.hpp"
#include "engine/commands.hpp"
#include "engine/cuda_download.hpp"
#include "engine/external_commands.hpp"
#include "engine/loaded_instances.hpp"
#include "engine/local_engine_commands.hpp"
#include "engine/model_commands.hpp"
#include "engine/model_probe.hpp"
#include "engine/runtime_commands.hpp"
#include "engine/runtime_install.hpp"
#include "migration/commands.hpp"
#include "model_configs/commands.hpp"
#include "model_import/import.hpp"
#include "model_lab/commands.hpp"
#include "model_presets/presets.hpp"
#include "net/commands.hpp"
#include "onboarding/commands.hpp"
#include "permissions/commands.hpp"
#include "profile/commands.hpp"
#include "rag_commands/commands.hpp"
#include "settings/commands.hpp"

namespace kelno::commands {
namespace {

// The failure every stub here answers with: the same command_unavailable text the table's fallback
// handler sends, built from the invocation's own name.
CommandResult not_yet(const Invocation& inv) { return fail(command_unavailable(inv.name)); }

void invoke_ocr_settings_save(AppContext&, Invocation&& inv) {
    // The four arguments are taken through the argument macros before the stub answers, with
    // max_pages and dpi read as unsigned 32-bit values.
    KELNO_ARGS(a, inv);
    KELNO_ARG(engine, a->get<std::string>("engine"));
    KELNO_ARG(languages, a->get<std::string>("languages"));
    KELNO_ARG(max_pages, a->get("max_pages", json::u32));
    KELNO_ARG(dpi, a->get("dpi", json::u32));
    answer(inv, not_yet(inv));
}

void invoke_python_gate_set_interpreter(AppContext&, Invocation&& inv) {
    // The one path argument is taken through the macros before the stub answers not_yet.
    KELNO_ARGS(a, inv);
    KELNO_ARG(path, a->get<std::string>("path"));
    answer(inv, not_yet(inv));
}

// Entries whose handler first needs a signed-in user.
void invoke_with_login(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    answer(inv, not_yet(inv));
}

// These four come first in the combined list, and entry_for returns the first name it meets, so
// they win over any area list that also carries the name. How each runs is fixed by its Kind row
// in the command table, not here: python_gate_set_interpreter and docs_cli_status are Blocking and
// so run on the pool, while the other two run on the command thread.
constexpr std::array kBuiltinEntries{
    NamedEntry{"docs_cli_status", &invoke_with_login},
    NamedEntry{"docs_launcher_status", &invoke_with_login},
    NamedEntry{"ocr_settings_save", &invoke_ocr_settings_save},
    NamedEntry{"python_gate_set_interpreter", &invoke_python_gate_set_interpreter},
};

}  // namespace

// Built once, on the first call, by a function-local static whose initialization is thread-safe in
// C++. The returned span points into that vector and stays valid for the rest of the program. The
// order is the builtins first, then each area's list in the order written below.
std::span<const NamedEntry> implemented_entries() {
    static const std::vector<NamedEntry> all = [] {
        std::vector<NamedEntry> out(kBuiltinEntries.begin(), kBuiltinEntries.end());
        // Each call returns a span. A name that two lists share is kept twice, and only the
        // earlier copy is ever found by entry_for.
        for (auto area : {app_command_entries(),
                          auth::auth_command_entries(),
                          bench::bench_command_entries(),
                          chat::chat_command_entries(),
                          chat::attachment_command_entries(),
                          chat::library_command_entries(),
                          chat::model_capabilities_command_entries(),
                          downloader::downloader_command_entries(),
                          downloader::hub_search_command_entries(),
                          engine::engine_command_entries(),
                          engine::cuda_download_command_entries(),
                          engine::runtime_command_entries(),
                          engine::runtime_install_command_entries(),
                          engine::model_command_entries(),
                          engine::model_probe_command_entries(),
                          engine::external_command_entries(),
                          engine::local_engine_command_entries(),
                          migration_command_entries(),
                          model_configs::model_configs_command_entries(),
                          model_import::model_import_command_entries(),
                          model_lab::model_lab_command_entries(),
                          model_presets::presets_command_entries(),
                          net_command_entries(),
                          onboarding::onboarding_command_entries(),
                          permissions::permissions_command_entries(),
                          profile::profile_command_entries(),
                          rag::rag_command_entries(),
                          settings::settings_command_entries(),
                          engine::loaded_instances_command_entries()}) {
            // Appends this area's entries after everything gathered so far.
            out.insert(out.end(), area.begin(), area.end());
        }
        return out;
    }();
    return all;
}

}  // namespace kelno::commands
