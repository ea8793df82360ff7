#pragma once
// The script injected at document start into the top frame of every page,
// before the page's own scripts: it defines window.__KELNO_BRIDGE__.

#include <string>
#include <string_view>

namespace kelno::shell {

// The bridge for a page shown in the window `label`.
std::string bridge_script(std::string_view label);

// Name of the script message handler the bridge posts to
// (window.webkit.messageHandlers.kelno in the script).
inline constexpr const char* kBridgeHandler = "kelno";

}  // namespace kelno::shell
