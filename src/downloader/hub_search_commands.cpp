// The commands search_models and download_hosts.

#include <array>

#include "core/command_args.hpp"
#include "downloader/hub_search.hpp"
#include "net/settings_source.hpp"

namespace kelno::downloader {
namespace {

// Only the network settings come from the account; licence_base keeps its default.
HubAccess access_of(const AccountHandle& account) {
    HubAccess hub;
    hub.settings = net::account_network_settings(account);
    return hub;
}

void invoke_search_models(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(query, args->get<std::string>("query"));
    KELNO_ACCOUNT(account);
    // The account task is held until the hub request has finished and the answer has been sent,
    // because it is destroyed only when the handler returns.
    const AccountTask task = account->start_task();
    answer(inv, search_models(*query, access_of(account)));
}

void invoke_download_hosts(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    const AccountTask task = account->start_task();
    answer(inv, download_hosts(access_of(account)));
}

// Each command name maps to its handler; download_hosts takes no arguments, and search_models
// needs "query".
constexpr std::array kEntries{
    NamedEntry{"download_hosts", &invoke_download_hosts},
    NamedEntry{"search_models", &invoke_search_models},
};

}  // namespace

std::span<const NamedEntry> hub_search_command_entries() { return kEntries; }

}  // namespace kelno::downloader
