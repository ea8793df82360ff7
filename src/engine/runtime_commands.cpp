#include "engine/runtime_commands.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/command_args.hpp"
#include "engine/runtime_manage.hpp"
#include "engine/runtime_offers.hpp"
#include "engine/runtimes.hpp"
#include "profile/hardware.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"

namespace kelno::engine {
namespace {

CommandResult list_answer(Result<std::vector<RuntimeEntry>> rows) {
    if (!rows) return fail(std::move(rows.error()));
    return runtime_list_json(*rows);
}

// Every runtime as the list builds it now, sorted by id.
void invoke_runtime_list(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, list_answer(list_runtimes(app, *account)));
}

// The builds for this machine's GPU as measured now. No sign-in is needed:
// with an account the measurement is stored as its profile, as get_profile
// does; without one it is only used.
void invoke_runtime_offers(AppContext& app, Invocation&& inv) {
    auto& state = app.state<profile::ProfileState>();
    auto account = account_of(app);
    const profile::Hardware hw = account ? profile::current_profile(state, **account).hardware
                                         : profile::detect_hardware(state.sources);
    answer(inv, runtime_offers_json(runtime_offers(hw)));
}

void invoke_runtime_set_active(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    answer(inv, list_answer(set_active_runtime(app, *account, *id)));
}

void invoke_runtime_check(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::optional<std::string>>("id"));
    KELNO_ACCOUNT(account);
    auto rows = list_runtimes(app, *account);
    if (!rows) return answer(inv, fail(std::move(rows.error())));
    answer(inv, runtime_checks_json(check_runtimes(*rows, *id)));
}

// Runtime files are shared by every account: never deleted from one.
void invoke_runtime_delete(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_LOGIN();
    answer(inv, fail(std::string(kRuntimeDeleteRefused)));
}

void invoke_runtime_reveal(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(id, a->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    auto rows = list_runtimes(app, *account);
    if (!rows) return answer(inv, fail(std::move(rows.error())));
    answer_status(inv, reveal_runtime(*rows, *id));
}

constexpr std::array kEntries{
    NamedEntry{"runtime_check", &invoke_runtime_check},
    NamedEntry{"runtime_delete", &invoke_runtime_delete},
    NamedEntry{"runtime_list", &invoke_runtime_list},
    NamedEntry{"runtime_offers", &invoke_runtime_offers},
    NamedEntry{"runtime_reveal", &invoke_runtime_reveal},
    NamedEntry{"runtime_set_active", &invoke_runtime_set_active},
};

}  // namespace

std::span<const NamedEntry> runtime_command_entries() { return kEntries; }

}  // namespace kelno::engine
