#include "bench/commands.hpp"

#include <array>

#include "bench/request.hpp"
#include "core/command_args.hpp"

namespace kelno::bench {
namespace {

// The request is read as the run will read it; the run itself arrives with
// the benchmark.
void invoke_bench_run(AppContext&, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(request, a->get("request", bench_request_record()));
    answer(inv, fail(command_unavailable(inv.name)));
}

constexpr std::array kEntries{
    NamedEntry{"bench_run", &invoke_bench_run},
};

}  // namespace

std::span<const NamedEntry> bench_command_entries() { return kEntries; }

}  // namespace kelno::bench
