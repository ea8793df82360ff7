#pragma once
// The network section of the signed-in account's settings, as the HTTP
// client needs it: plain values, read again on every call.

#include <functional>
#include <memory>
#include <string>

namespace kelno::net {

struct NetworkConfig {
    std::string proxy;        // proxy URL; empty: none
    std::string hf_endpoint;  // model hub base URL; empty: the default hub
};

// Where the settings' values come from. Called only when no environment
// variable decides, so a caller that never needs them never loads them.
using SettingsSource = std::function<NetworkConfig()>;

// No settings: no proxy, the default hub. For work done for nobody.
NetworkConfig no_account_settings();

}  // namespace kelno::net

namespace kelno {
class AccountScope;
}

namespace kelno::net {

// The network settings of the account of `scope`, read again on every call.
// When they cannot be read (the account has signed out, say), an empty
// config; the cause is not reported.
SettingsSource account_network_settings(std::shared_ptr<AccountScope> scope);

}  // namespace kelno::net
