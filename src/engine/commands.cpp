#include "engine/commands.hpp"

#include <array>

#include "core/command_args.hpp"
#include "engine/detection.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"

namespace kelno::engine {
namespace {

// The engine as detected now, for the machine as measured now (the
// measurement is stored as the account's profile, as get_profile does).
void invoke_engine_status(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    const profile::Profile current = profile::current_profile(app.state<profile::ProfileState>(), *account);
    answer(inv, engine_status_json(detect_engine(current.hardware)));
}

constexpr std::array kEntries{
    NamedEntry{"engine_status", &invoke_engine_status},
};

}  // namespace

std::span<const NamedEntry> engine_command_entries() { return kEntries; }

}  // namespace kelno::engine
