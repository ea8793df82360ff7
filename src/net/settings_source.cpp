/*
 * Supplies SettingsSource functions: an empty config when there is no account, or a closure that
 * owns the account scope and reloads its network settings on each call.
 */
#include "net/settings_source.hpp"

#include "core/account_scope.hpp"
#include "settings/store.hpp"

namespace kelno::net {

NetworkConfig no_account_settings() { return {}; }

SettingsSource account_network_settings(std::shared_ptr<AccountScope> scope) {
    return [scope = std::move(scope)]() -> NetworkConfig {
        if (!scope) return {};
        auto settings = settings::load_settings(*scope);
        if (!settings) return {};
        return NetworkConfig{settings->network.proxy, settings->network.hf_endpoint};
    };
}

}  // namespace kelno::net
