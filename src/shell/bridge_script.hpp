#pragma once
// The scripts injected at document start into the top frame of every page,
// before the page's own scripts. The page's world gets window.__KELNO_BRIDGE__;
// the message handler lives in a script world of its own, which no page script
// and no frame can enter, and a relay there carries the bridge's calls to it.

#include <string>
#include <string_view>

namespace kelno::shell {

// The bridge for a page shown in the window `label` (the page's world).
std::string bridge_script(std::string_view label);

// The relay between the bridge and the message handler (the bridge's world).
std::string_view bridge_relay_script();

// Name of the script message handler the relay posts to
// (window.webkit.messageHandlers.kelno in the bridge's world only).
inline constexpr const char* kBridgeHandler = "kelno";

// The script world that holds the handler and the relay.
inline constexpr const char* kBridgeWorld = "kelno-bridge";

}  // namespace kelno::shell
