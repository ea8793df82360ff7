#pragma once
// Inside the shell: the tray icon (an application indicator) with its menu,
// and the main window's show and hide as the core asks for them.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup.hpp"

typedef struct _AppIndicator AppIndicator;

namespace kelno::shell {

class Runtime;

class Tray final : public DesktopHost {
public:
    explicit Tray(Runtime& runtime) : runtime_(runtime) {}
    ~Tray() override;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Builds the menu and the indicator for `app` (GUI thread, once).
    Result<DesktopHost*> build(App& app, const TrayStart& start);

    void set_model_label(std::string label) override;
    void set_model_enabled(bool enabled) override;
    void set_voice_checked(bool checked) override;
    void show_main_window() override;
    void hide_main_window() override;

    // What the menu shows, in order (automation only).
    struct ItemView {
        std::string kind;  // "item", "check" or "separator"
        std::string label;
        bool checked = false;
        bool enabled = true;
    };
    std::vector<ItemView> items() const;

    // Activates the item labelled `label` as a click would, after the caller
    // has returned (automation only). False when no item bears the label.
    bool activate(std::string_view label);

private:
    struct ItemData;
    static void on_item_activate(GtkMenuItem* item, gpointer data);
    GtkWidget* add_item(const char* id, std::string_view label, bool check, bool checked);
    // Runs `fn` on the GUI thread (at once when called there).
    void on_gui(std::function<void(Tray&)> fn);

    Runtime& runtime_;
    App* app_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* model_item_ = nullptr;
    GtkWidget* voice_item_ = nullptr;
    gulong voice_handler_ = 0;
    AppIndicator* indicator_ = nullptr;
    std::vector<ItemData*> item_data_;
};

}  // namespace kelno::shell
