#pragma once
// The compiled-in application configuration: identity, the main window, the
// content security policy and the shell commands each window may call.

#include <string_view>

namespace kelno::app_config {

inline constexpr std::string_view kIdentifier = "app.kelno.desktop";
inline constexpr std::string_view kProductName = "Kelno";
inline constexpr std::string_view kVersion = "1.12.25";
inline constexpr std::string_view kDescription = "Локальный ИИ-хелпер";
inline constexpr std::string_view kPackageName = "kelno";

inline constexpr std::string_view kScheme = "kelno";
inline constexpr std::string_view kOrigin = "kelno://localhost";

struct MainWindow {
    static constexpr std::string_view label = "main";
    static constexpr std::string_view page = "index.html";
    static constexpr std::string_view title = "Kelno";
    static constexpr int width = 1440, height = 900;
    static constexpr int min_width = 1100, min_height = 680;
};

// The policy every served page carries (script hashes are added per page).
// Fonts are bundled with the frontend, so no outside host is admitted. No page
// shows a frame (nor a worker), so none may be loaded.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc: http://ipc.localhost; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "img-src 'self' asset: https://asset.localhost data: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost; "
    "object-src 'none'; "
    "frame-src 'none'; "
    "child-src 'none'; "
    "base-uri 'self'; "
    "frame-ancestors 'none'";

// True when a page in the window `label`, showing the application's own
// content (`local_content`), may call the shell command `command`
// ("plugin:<group>|<name>").
bool shell_command_allowed(std::string_view command, std::string_view label, bool local_content);

}  // namespace kelno::app_config
