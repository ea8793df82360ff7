#pragma once
// What the window program does once its event loop is ready (the setup
// hook), what closing the main window does and what the tray menu's items do
// (the wind-down when the program quits is in lib/account_services.hpp). The
// tray's widgets belong to the shell; this side decides what they show and
// what their items do.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno {

struct App;

// Ids of the tray menu's items, in display order; a separator stands before "quit".
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayToggleModel = "toggle_model";
inline constexpr std::string_view kTrayToggleVoice = "toggle_voice";
inline constexpr std::string_view kTrayQuit = "quit";

struct TrayLabels {
    std::string_view show;
    std::string_view start_model;
    std::string_view stop_model;
    std::string_view starting_model;  // while a model start is under way
    std::string_view voice;
    std::string_view quit;
};

// The item labels in English or in Russian.
const TrayLabels& tray_labels(bool english);

// What the tray shows when it is built.
struct TrayStart {
    bool english = false;  // the signed-in account's language is exactly "en"
    bool model_running = false;
    bool voice_running = false;
};

// The shell's side of the tray and of the main window. Every call may come
// from any thread; the shell carries it over to its own.
class DesktopHost {
public:
    virtual ~DesktopHost() = default;
    virtual void set_model_label(std::string label) = 0;
    virtual void set_model_enabled(bool enabled) = 0;
    virtual void set_voice_checked(bool checked) = 0;
    // Restores the main window from the minimised state, shows it and gives
    // it the keyboard focus; nothing when there is no main window.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
};

// The tray as other parts of the program update it. The flags hold what the
// items show; refreshers swap them and touch an item only on a change, so
// concurrent refreshes change each item at most once per change.
struct TrayState {
    DesktopHost* host = nullptr;  // lives as long as the application
    std::atomic<bool> model_running{false};
    std::atomic<bool> model_busy{false};  // a model start is under way
    std::atomic<bool> voice_running{false};
    bool english = false;  // label language, fixed when the tray is built
};

// Builds the tray icon with its menu for the start state and answers the host
// that drives it, or the error that stops the program's start.
using TrayBuilder = std::function<Result<DesktopHost*>(const TrayStart&)>;

// The setup hook: runs once on the GUI thread when the main window exists.
// Reads the start state (labels in Russian when nobody is signed in or the
// settings cannot be read), builds the tray through `build_tray` and
// registers its state for `app`.
Status setup_app(App& app, const TrayBuilder& build_tray);

// The tray registered for `app`, if any.
std::shared_ptr<TrayState> registered_tray(const App& app);

// Drops the registration of `app`'s tray (an application that goes away).
void forget_tray(App& app);

// Shows on the model item whether the chat model runs ("Stop model" while it
// does), unless a model start is under way; then enables the item.
void refresh_tray_model_item(App& app);

// Shows on the voice item whether speech recognition runs.
void refresh_tray_voice_item(App& app);

// The tray menu's handler for the item `id` (GUI thread). "show" and "quit"
// act at once ("quit" asks the application to exit with 0); the model and
// voice items post their work (ending or starting servers, storing the
// choice) to the command thread, so the GUI thread never waits on them. An
// unknown id changes nothing.
void on_tray_menu(App& app, std::string_view id);

// A close request of the window `label` (the window manager's close button).
// Answers false when it is left to the shell (any window but "main").
// Otherwise answers true at once and posts the decision to the command
// thread: the main window is hidden when the signed-in account has
// `close_to_tray` on and a tray exists to bring it back, else the application
// is asked to exit with 0.
bool on_main_window_close(App& app, std::string_view label);

}  // namespace kelno
