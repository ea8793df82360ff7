#include "engine/runtime_commands.hpp"

#include <array>

#include "core/command_args.hpp"
#include "engine/runtimes.hpp"

namespace kelno::engine {
namespace {

// Every runtime as the list builds it now, sorted by id.
void invoke_runtime_list(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    auto rows = list_runtimes(app, *account);
    if (!rows) return answer(inv, fail(std::move(rows.error())));
    answer(inv, runtime_list_json(*rows));
}

constexpr std::array kEntries{
    NamedEntry{"runtime_list", &invoke_runtime_list},
};

}  // namespace

std::span<const NamedEntry> runtime_command_entries() { return kEntries; }

}  // namespace kelno::engine
