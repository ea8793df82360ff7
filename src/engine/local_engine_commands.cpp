#include "engine/local_engine_commands.hpp"

#include <array>
#include <string>

#include "core/command_args.hpp"
#include "engine/local_engines.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"

namespace kelno::engine {
namespace {

// The engines found on this machine now; the machine as measured now decides
// whether a stopped Lemonade server is worth a row.
void invoke_local_engines_catalog(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    const profile::Profile current = profile::current_profile(app.state<profile::ProfileState>(), *account);
    LocalScanOptions options;
    options.ai_dir = ai_dir();
    options.amd_machine = amd_machine(current.hardware);
    answer(inv, local_engines_json(scan_local_engines(options)));
}

// The API key of a TabbyAPI install, as a JSON string.
void invoke_local_engine_key(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_LOGIN();
    auto key = local_engine_key(ai_dir(), *id);
    if (!key) return answer(inv, fail(std::move(key.error())));
    json::Writer w;
    w.value(*key);
    answer(inv, w.take());
}

constexpr std::array kEntries{
    NamedEntry{"local_engine_key", &invoke_local_engine_key},
    NamedEntry{"local_engines_catalog", &invoke_local_engines_catalog},
};

}  // namespace

std::span<const NamedEntry> local_engine_command_entries() { return kEntries; }

}  // namespace kelno::engine
