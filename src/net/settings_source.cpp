#include "net/settings_source.hpp"

#include "settings/store.hpp"

namespace kelno::net {

NetworkConfig account_network_settings() {
    auto settings = load_settings();
    if (!settings) return {};
    return NetworkConfig{settings->network.proxy, settings->network.hf_endpoint};
}

}  // namespace kelno::net
