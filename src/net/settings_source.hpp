#pragma once
// The network section of the signed-in account's settings, as the HTTP
// client needs it: plain values, read again on every call.

#include <functional>
#include <string>

namespace kelno::net {

struct NetworkConfig {
    std::string proxy;        // proxy URL; empty: none
    std::string hf_endpoint;  // model hub base URL; empty: the default hub
};

// Where the settings' values come from. Called only when no environment
// variable decides, so a caller that never needs them never loads them.
using SettingsSource = std::function<NetworkConfig()>;

// The signed-in account's network settings. When nobody is signed in or the
// settings cannot be read, an empty config (no proxy, the default hub); the
// cause is not reported.
NetworkConfig account_network_settings();

}  // namespace kelno::net
