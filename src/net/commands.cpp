#include "net/commands.hpp"

#include <array>

#include "core/command_args.hpp"
#include "net/probe.hpp"

namespace kelno {
namespace {

// Runs as a task of its own (the table marks it asynchronous): the request
// may take up to the probe's time limit.
void invoke_network_probe(AppContext& app, Invocation&& inv) { answer(inv, net::network_probe(app)); }

constexpr std::array kEntries{
    NamedEntry{"network_probe", &invoke_network_probe},
};

}  // namespace

std::span<const NamedEntry> net_command_entries() { return kEntries; }

}  // namespace kelno
