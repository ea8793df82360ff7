/*
 * Builds the tray indicator and its GTK menu for an App, and carries the core's requests (the
 * model item's label and state, the voice check mark, showing and hiding the main window) onto the
 * GUI thread. build must run first, on the GUI thread: it sets menu_, and on_gui drops every
 * request while menu_ is still null. A menu click reaches on_item_activate with the ItemData made
 * for that item, which hands the item's id, never its label, to on_tray_menu. items and activate
 * let automation read the menu and click an item by its label.
 */
#include "shell/tray.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>

#include "assets/assets.hpp"
#include "core/app_config.hpp"
#include "foundation/logging.hpp"
#include "shell/runtime.hpp"

namespace kelno::shell {
namespace {

constexpr std::string_view kTarget = "kelno_shell";
// The embedded image is scaled to this square size whatever its own size, e.g. 256 × 256 becomes
// 128 × 128.
constexpr int kIconSize = 128;
// Used twice: as the file name (kelno-tray.png) in the icon folder and as the icon name the
// indicator looks up in that folder.
constexpr const char* kIconName = "kelno-tray";

// The compiled-in application icon as a 128 × 128 RGBA image.
Result<GdkPixbuf*> tray_image() {
    auto png = assets::asset_bytes("/favicon.png");
    if (!png) return fail("значок приложения не встроен в программу");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // The && chain stops at the first failing step, so `error` holds that step's message; close
    // must succeed before the loader hands out a finished image.
    const bool loaded =
        loader != nullptr &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    // The decoded image belongs to the loader, so only the loader is unreffed, never `decoded`
    // itself.
    GdkPixbuf* decoded = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (decoded == nullptr) {
        std::string cause = error != nullptr ? error->message : "неизвестная ошибка";
        if (error != nullptr) g_error_free(error);
        if (loader != nullptr) {
            gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
        }
        return fail("не удалось прочитать значок приложения: " + cause);
    }
    // scale_simple answers a new image of the caller's own, which outlives the loader unreffed
    // next; whoever calls tray_image must unref it, as build does.
    GdkPixbuf* image = gdk_pixbuf_scale_simple(decoded, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
    g_object_unref(loader);
    if (image == nullptr) return fail("не удалось подготовить значок приложения");
    return image;
}

// Indicators name their icon by file: the image goes into a private folder
// under the user's runtime folder, which becomes the indicator's icon path.
// Answers that folder, or none when it cannot be written.
std::optional<std::string> write_icon(GdkPixbuf* image) {
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / std::string(app_config::kPackageName);
    // Mode 0700 keeps the folder to the user; a folder that already exists also answers 0.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
    gchar* bytes = nullptr;
    gsize size = 0;
    // The PNG is encoded in memory first, so the file is written in one call below; the buffer is
    // freed with g_free.
    if (!gdk_pixbuf_save_to_buffer(image, &bytes, &size, "png", nullptr, nullptr)) return std::nullopt;
    const std::string file = (dir / (std::string(kIconName) + ".png")).string();
    // Written whole under another name and renamed: another instance may be
    // reading the same file.
    const bool written = g_file_set_contents(file.c_str(), bytes, static_cast<gssize>(size), nullptr);
    g_free(bytes);
    if (!written) return std::nullopt;
    // Answers the folder rather than the file: the indicator takes a search path and finds the
    // icon by name inside it.
    return dir.string();
}

}  // namespace

// Callback data of one menu item: the tray and the id passed to on_tray_menu. The tray owns each
// one through item_data_ and deletes them in its destructor.
struct Tray::ItemData {
    Tray* tray;
    std::string id;
};

Tray::~Tray() {
    // forget_tray runs first, while the indicator and the item data are all still in place.
    if (app_ != nullptr) forget_tray(*app_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    for (ItemData* data : item_data_) delete data;
}

GtkWidget* Tray::add_item(const char* id, std::string_view label, bool check, bool checked) {
    const std::string text(label);
    GtkWidget* item =
        check ? gtk_check_menu_item_new_with_label(text.c_str()) : gtk_menu_item_new_with_label(text.c_str());
    if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    auto* data = new ItemData{this, id};
    item_data_.push_back(data);
    const gulong handler = g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), data);
    // The voice item is the only check item, so this is the handler blocked whenever its mark is
    // set in code.
    if (check) voice_handler_ = handler;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
}

Result<DesktopHost*> Tray::build(App& app, const TrayStart& start) {
    // A second call answers the tray as built; the new `app` and `start` are not used.
    if (menu_ != nullptr) return this;
    app_ = &app;
    const TrayLabels& labels = tray_labels(start.english);

    // A missing or unreadable image fails the whole build, while a folder that cannot be written
    // only falls back to a stock icon name below.
    KELNO_ASSIGN_OR_RETURN(auto image, tray_image());
    const auto icon_dir = write_icon(image);
    // The indicator reads the written file, so the image is no longer needed once it is saved.
    g_object_unref(image);

    menu_ = gtk_menu_new();
    // Sinks the floating reference so the tray holds the menu by its own reference, apart from the
    // indicator.
    g_object_ref_sink(menu_);
    GtkWidget* show = add_item(kTrayShow.data(), labels.show, false, false);
    model_item_ = add_item(kTrayToggleModel.data(),
                           start.model_running ? labels.stop_model : labels.start_model, false, false);
    voice_item_ = add_item(kTrayToggleVoice.data(), labels.voice, true, start.voice_running);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add_item(kTrayQuit.data(), labels.quit, false, false);
    gtk_widget_show_all(menu_);

    indicator_ = app_indicator_new(std::string(app_config::kPackageName).c_str(),
                                   icon_dir ? kIconName : "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("не удалось создать значок в трее");
    if (icon_dir) {
        app_indicator_set_icon_theme_path(indicator_, icon_dir->c_str());
        app_indicator_set_icon_full(indicator_, kIconName, "Kelno");
    } else {
        log::warn(kTarget, "не удалось записать значок для трея; показан общий значок");
    }
    // Hosts show the title as the icon's tooltip. Indicators have no pointer
    // events of their own: the middle click, the one the host hands over,
    // opens the main window.
    app_indicator_set_title(indicator_, "Kelno");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The middle click activates the show item, so it reaches on_tray_menu with kTrayShow just as
    // choosing it from the menu does.
    app_indicator_set_secondary_activate_target(indicator_, show);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return this;
}

void Tray::on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    Tray& tray = *d->tray;
    // Guards against a click arriving before build has set the app.
    if (tray.app_ == nullptr) return;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        // A click flips the check mark by itself; the mark shows whether
        // speech recognition runs, so it goes back until the state changes.
        auto state = registered_tray(*tray.app_);
        g_signal_handler_block(item, tray.voice_handler_);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), state && state->voice_running);
        g_signal_handler_unblock(item, tray.voice_handler_);
    }
    on_tray_menu(*tray.app_, d->id);
}

void Tray::on_gui(std::function<void(Tray&)> fn) {
    struct Call {
        Tray* tray;
        std::function<void(Tray&)> fn;
    };
    // On the GUI thread the call runs at once, but still only after build.
    if (runtime_.on_gui_thread()) {
        if (menu_ != nullptr) fn(*this);
        return;
    }
    // Queued, never run on the calling thread; dropped once the loop has ended.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            if (call->tray->menu_ != nullptr && call->tray->runtime_.running()) call->fn(*call->tray);
            return G_SOURCE_REMOVE;
        },
        new Call{this, std::move(fn)}, [](gpointer data) { delete static_cast<Call*>(data); });
}

void Tray::set_model_label(std::string label) {
    // The label is moved into the closure because the closure may run later, on another thread
    // than the caller's.
    on_gui([label = std::move(label)](Tray& t) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(t.model_item_), label.c_str());
    });
}

void Tray::set_model_enabled(bool enabled) {
    on_gui([enabled](Tray& t) { gtk_widget_set_sensitive(t.model_item_, enabled); });
}

void Tray::set_voice_checked(bool checked) {
    on_gui([checked](Tray& t) {
        // Setting the mark would otherwise count as a click on the item.
        g_signal_handler_block(t.voice_item_, t.voice_handler_);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(t.voice_item_), checked);
        g_signal_handler_unblock(t.voice_item_, t.voice_handler_);
    });
}

void Tray::show_main_window() {
    on_gui([](Tray& t) {
        Window* main = t.runtime_.find_window(app_config::MainWindow::label);
        if (main == nullptr) return;
        GtkWindow* window = GTK_WINDOW(main->window);
        // Deiconify restores a minimized window, show maps a hidden one, and present then raises
        // and focuses it.
        gtk_window_deiconify(window);
        gtk_widget_show(main->window);
        gtk_window_present(window);
    });
}

void Tray::hide_main_window() {
    on_gui([](Tray& t) {
        if (Window* main = t.runtime_.find_window(app_config::MainWindow::label)) {
            // Only hidden, not destroyed, so show_main_window can bring the same window back.
            gtk_widget_hide(main->window);
        }
    });
}

// Reads the live widgets, so the answer reflects every earlier set_* call; a separator has no
// label and keeps checked false.
std::vector<Tray::ItemView> Tray::items() const {
    std::vector<ItemView> out;
    if (menu_ == nullptr) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = children; it != nullptr; it = it->next) {
        GtkWidget* widget = GTK_WIDGET(it->data);
        ItemView view;
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            view.kind = "separator";
        } else {
            view.kind = GTK_IS_CHECK_MENU_ITEM(widget) ? "check" : "item";
            view.label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            if (GTK_IS_CHECK_MENU_ITEM(widget)) {
                view.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
            }
        }
        view.enabled = gtk_widget_get_sensitive(widget);
        out.push_back(std::move(view));
    }
    g_list_free(children);
    return out;
}

// The first item whose label matches byte for byte is used; separators are skipped because they
// carry no label.
bool Tray::activate(std::string_view label) {
    if (menu_ == nullptr) return false;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
        GtkWidget* widget = GTK_WIDGET(it->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) continue;
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (text != nullptr && label == text) found = widget;
    }
    g_list_free(children);
    if (found == nullptr) return false;
    // Runs at idle priority so the caller has returned first; the extra reference keeps the item
    // alive until then, and g_object_unref drops it once the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer item) -> gboolean {
            // Emits "activate", so the click takes the same path as a real one, check-mark reset
            // included.
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(found), g_object_unref);
    return true;
}

}  // namespace kelno::shell
