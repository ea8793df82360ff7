/*
 * Runs the GTK application behind the Shell facade. Runtime::run initialises GTK, installs the
 * windows' background style, the signal handlers and the outbox, then blocks in the GApplication
 * loop and tears down windows, context and style after it. The first activation builds the one web
 * context that serves the application's scheme, opens the main window and then runs the setup hook
 * that builds the tray. Each Window is owned by windows_ and freed from its GTK destroy handler,
 * and destroying the main window quits. open_window and quit may be called from other threads and
 * move the work to the GUI thread.
 */
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "app/setup.hpp"
#include "core/app_config.hpp"
#include "core/paths.hpp"
#include "foundation/logging.hpp"
#include "foundation/panic.hpp"
#include "foundation/thread_check.hpp"
#include "shell/runtime.hpp"

namespace kelno::shell {
namespace {

constexpr std::string_view kTarget = "kelno_shell";

// Joins the origin and the main window's page with one slash; every window created here loads this
// same address.
std::string page_uri() {
    return std::string(app_config::kOrigin) + "/" + std::string(app_config::MainWindow::page);
}

// Context menu entries a page may show: editing and clipboard only. Reload,
// back/forward, "open in new window" and downloads have no place in the app.
bool menu_action_allowed(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM: return true;
        // Any action not listed above is removed from the menu.
        default: return false;
    }
}

// The style class of the application's own windows (not its dialogs), whose
// background is the design's.
constexpr const char* kPageWindowClass = "kelno-page";

// For example, colour 30,30,46 gives "window.kelno-page { background-color: #1e1e2e; }", 48
// characters plus the terminator, well within the 96-byte buffer.
std::string window_css(Rgb colour) {
    char css[96];
    std::snprintf(css, sizeof css, "window.%s { background-color: #%02x%02x%02x; }", kPageWindowClass,
                  colour.red, colour.green, colour.blue);
    return css;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removing items changes the menu's own list, so the loop walks a copy; freeing the copy frees
    // only its links, not the items.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool last_kept_is_separator = true;  // no separator at the top
    // Separators collapse as items go: in [Copy, Sep, Reload, Sep, Paste] Copy stays, the first
    // Sep stays, Reload is removed, the second Sep is removed because the last kept item is a
    // separator, and Paste stays, giving [Copy, Sep, Paste].
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        bool keep;
        if (webkit_context_menu_item_is_separator(item)) {
            keep = !last_kept_is_separator;
            if (keep) last_kept_is_separator = true;
        } else {
            keep = menu_action_allowed(webkit_context_menu_item_get_stock_action(item));
            if (keep) last_kept_is_separator = false;
        }
        if (!keep) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // A separator left at the bottom.
    if (GList* rest = webkit_context_menu_get_items(menu)) {
        auto* last = WEBKIT_CONTEXT_MENU_ITEM(g_list_last(rest)->data);
        if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
    }
    // TRUE suppresses the menu when nothing is left in it.
    return webkit_context_menu_get_n_items(menu) == 0;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // The new document starts with no listeners; the old page's registrations
    // name callbacks that no longer exist, and its unfinished calls never end.
    if (event == WEBKIT_LOAD_COMMITTED) {
        window->runtime->listeners().remove_window(window->label);
        window->partial_calls.clear();
    }
}

// The page's own window.close() asks to close its window as the frame's close
// button does, so the main window still goes to the tray when the account
// asks for that. Asked after the signal has returned: the view may go with it.
gboolean on_view_close(WebKitWebView*, gpointer data) {
    request_close_later(static_cast<Window*>(data)->window);
    // TRUE tells WebKit the close was handled here, so the view is not torn down by this signal.
    return TRUE;
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* window = static_cast<Window*>(data);
    // A termination asked for through the API keeps WebKit's default handling, with no log and no
    // reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
    log::error(kTarget, "the page's web process ended unexpectedly",
               {{"window", window->label},
                {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"}});
    // Show the page again, but do not loop on a page that keeps crashing.
    const auto now = std::chrono::steady_clock::now();
    auto& last = window->last_crash_reload;
    // A zero time point means no reload has happened yet. With crashes at 0 s and 4 s, the first
    // reloads and the second leaves the view without a page; a crash at 12 s reloads again, since
    // only reloads move last.
    if (last == std::chrono::steady_clock::time_point{} || now - last > std::chrono::seconds(10)) {
        last = now;
        webkit_web_view_reload(view);
    }
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Connected on the shared context, so a download started by any view is cancelled.
    webkit_download_cancel(download);
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options options;
    // Only "--automation" is recognised; argv[0], null entries and every other argument are
    // skipped.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    return options;
}

Runtime::Runtime(Options options) : options_(options) {}

// The outbox is shared with ReplySlots and may outlive the Runtime. Detaching here, too, makes it
// drop items rather than reach a destroyed Runtime when run never got to its own detach.
Runtime::~Runtime() { outbox_->detach(); }

int Runtime::run(CommandBridge& commands, App& app) {
    // This thread is the GTK thread until the loop ends; the wind-down that
    // follows may block again.
    ScopedThreadRole gui_role(ThreadRole::Gui);
    // Recorded before any window or thread can ask on_gui_thread, which compares against this id.
    gui_thread_ = std::this_thread::get_id();
    commands_ = &commands;
    core_app_ = &app;
    // The tray exists from here, but its contents are built later by the setup hook during
    // activation.
    tray_ = std::make_unique<Tray>(*this);
    g_set_prgname(std::string(app_config::kPackageName).c_str());
    g_set_application_name(std::string(app_config::kProductName).c_str());

    // Without a display there is no application to build: a start-up failure.
    if (!gtk_init_check(nullptr, nullptr)) {
        panic("не удалось собрать приложение: не удалось открыть дисплей");
    }

    // The windows' background until their views paint: the design's, so
    // that GTK's light theme never shows in the first frames.
    window_style_ = gtk_css_provider_new();
    // background_ is still the default design's colour at this point; show_design_background
    // reloads the same provider when a page names another design.
    const std::string css = window_css(background_);
    gtk_css_provider_load_from_data(window_style_, css.data(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(window_style_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // Not unique: every start is its own instance (tests run several side by side).
    app_ = gtk_application_new(std::string(app_config::kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    // The outbox is attached and running_ set before the loop, so events and cross-thread
    // open_window calls made during activation are accepted. Both are undone right after the loop
    // returns, before any window is destroyed.
    outbox_->attach(this);
    running_ = true;
    // A termination request (the session ending, Ctrl+C) quits like the
    // tray's quit item, so that the program winds down what it runs.
    for (int signal : {SIGTERM, SIGINT}) {
        // Each source owns a heap pair of the runtime and its signal number, deleted by the
        // destroy notify when the source is removed after the loop.
        signal_sources_.push_back(g_unix_signal_add_full(
            G_PRIORITY_HIGH, signal, on_quit_signal, new std::pair<Runtime*, int>(this, signal),
            [](gpointer data) { delete static_cast<std::pair<Runtime*, int>*>(data); }));
    }
    // The program's own flags were read already; GApplication sees none of them.
    char name[] = "kelno";
    char* argv[] = {name, nullptr};
    // Blocks until the application quits; activation, window signals and queued idle work all run
    // on this thread inside it.
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    running_ = false;
    outbox_->detach();
    for (guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();

    std::vector<GtkWidget*> open;
    // Widgets are collected first because each destroy runs on_window_destroy, which erases its
    // own entry from windows_ and would break a loop over the map.
    for (const auto& [label, window] : windows_) open.push_back(window->window);
    for (GtkWidget* widget : open) gtk_widget_destroy(widget);
    if (context_ != nullptr) g_object_unref(context_);
    context_ = nullptr;
    g_object_unref(app_);
    app_ = nullptr;
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(window_style_));
    g_object_unref(window_style_);
    window_style_ = nullptr;
    // A non-zero status from GApplication wins; otherwise the code last passed to quit, or 0 if
    // quit was never called.
    return status != 0 ? status : exit_code_.load();
}

gboolean Runtime::on_quit_signal(gpointer data) {
    const auto& [rt, signal] = *static_cast<std::pair<Runtime*, int>*>(data);
    // The exit code follows the shell convention of 128 plus the signal, so SIGINT (2) gives 130
    // and SIGTERM (15) gives 143. G_SOURCE_CONTINUE keeps the handler in place, so a second signal
    // asks again.
    rt->quit(128 + signal);
    return G_SOURCE_CONTINUE;
}

void Runtime::on_activate(GtkApplication*, gpointer self) {
    auto* rt = static_cast<Runtime*>(self);
    if (rt->context_ != nullptr) return;  // a second activation changes nothing
    rt->build_context();
    using M = app_config::MainWindow;
    WindowSpec main;
    main.label = WindowLabel{std::string(M::label)};
    main.title = std::string(M::title);
    main.width = M::width;
    main.height = M::height;
    main.min_width = M::min_width;
    main.min_height = M::min_height;
    // Must follow build_context, because every view is created on context_.
    rt->create_window(main);
    // The setup hook: the tray, once the main window exists.
    Status ready = setup_app(
        *rt->core_app_, [rt](const TrayStart& start) { return rt->tray_->build(*rt->core_app_, start); });
    // A failed setup hook ends the process through panic, at a point where the main window already
    // exists.
    if (!ready) panic("не удалось подготовить приложение: " + ready.error());
}

void Runtime::build_context() {
    // Page data (localStorage and the like) persists under the data root.
    const auto root = app_data_root() / "webview";
    const std::string data_dir = (root / "data").string();
    const std::string cache_dir = (root / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The document-viewer model keeps WebKit's caching to a minimum.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(app_config::kScheme);
    // Every view shares this context, so one registration serves the scheme to all windows.
    // Marking it secure and CORS-enabled lets its pages count as a secure origin and take part in
    // cross-origin requests.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);

    // Remote automation is allowed only when --automation was given; otherwise no session can
    // start on this context.
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

WebKitWebView* Runtime::on_automation_view(WebKitAutomationSession*, gpointer self) {
    // The driver is given the main window's existing view instead of a new one; before that window
    // exists it gets nullptr.
    Window* main = static_cast<Runtime*>(self)->find_window(app_config::MainWindow::label);
    return main != nullptr ? main->view : nullptr;
}

void Runtime::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app_config::kPackageName).c_str());
    webkit_application_info_set_version(info, 1, 12, 25);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

void Runtime::paint_background(Window& window) const {
    // Channels of 0 to 255 scale to GTK's 0 to 1: 255 gives 1.0 and 128 about 0.502. Alpha is
    // always fully opaque.
    const GdkRGBA colour{background_.red / 255.0, background_.green / 255.0, background_.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(window.view, &colour);
}

void Runtime::show_design_background(std::string_view design) {
    KELNO_CHECK_THREAD(Gui);
    const std::optional<Rgb> colour = design_background(design);
    // An unknown design name, or one whose colour is already shown, returns before anything is
    // repainted.
    if (!colour || *colour == background_) return;
    background_ = *colour;
    // window_style_ is null before run installs it and after run ends; then only background_
    // changes, and create_window and run pick it up later.
    if (window_style_ != nullptr) {
        const std::string css = window_css(background_);
        gtk_css_provider_load_from_data(window_style_, css.data(), static_cast<gssize>(css.size()), nullptr);
    }
    for (const auto& [label, window] : windows_) paint_background(*window);
}

Window* Runtime::create_window(const WindowSpec& spec) {
    KELNO_CHECK_THREAD(Gui);
    // The Window lives on the heap so that its address, passed as user data to every signal below,
    // stays valid while windows_ changes.
    auto owned = std::make_unique<Window>();
    Window* window = owned.get();
    window->label = spec.label.value();
    window->runtime = this;

    // Developer tools, script-opened windows, swipe navigation and file-URL access are all turned
    // off for every view.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, nullptr);
    window->content = webkit_user_content_manager_new();
    // The bridge goes onto the content manager before the view is created with it, so the very
    // first page load already has it.
    attach_bridge(*window, window->content);
    window->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", window->content, "settings",
        settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    g_signal_connect(window->view, "decide-policy", G_CALLBACK(decide_policy), window);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window);
    g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);

    // Before the page loads: its first frame shows the design's background.
    paint_background(*window);

    window->window = gtk_application_window_new(app_);
    // This style class is what the window_css rule selects, so only these windows, not dialogs,
    // take the design's background.
    gtk_style_context_add_class(gtk_widget_get_style_context(window->window), kPageWindowClass);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_default_size(gtk_window, spec.width, spec.height);
    // Hints are set only when some minimum is given; a zero on one axis is then passed as that
    // axis's minimum.
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = spec.min_width;
        geometry.min_height = spec.min_height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.maximized) gtk_window_maximize(gtk_window);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window);
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), window);

    // windows_ takes ownership here; from now on the Window is freed only when on_window_destroy
    // erases this entry.
    windows_.emplace(window->label, std::move(owned));
    webkit_web_view_load_uri(window->view, page_uri().c_str());
    gtk_widget_show_all(window->window);
    gtk_window_present(gtk_window);
    return window;
}

gboolean Runtime::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Runtime* rt = window->runtime;
    // TRUE keeps the window: the hook hid it or asked the application to end.
    return rt->core_app_ != nullptr && on_main_window_close(*rt->core_app_, window->label) ? TRUE : FALSE;
}

void Runtime::on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Runtime* rt = window->runtime;
    // Copied because erasing the entry below destroys the Window that holds the label.
    const std::string label = window->label;
    // Nothing of this window may be reached through a late signal.
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(window->content, window);
    // Drops the reference taken by webkit_user_content_manager_new in create_window.
    g_object_unref(window->content);
    rt->listeners_.remove_window(label);
    rt->windows_.erase(label);
    // running_ is already false during run's final teardown, so the windows destroyed there do not
    // call quit again.
    if (label == app_config::MainWindow::label && rt->running_) rt->quit(0);
}

void request_close_later(GtkWidget* window) {
    // The reference keeps the widget object alive until the idle source is removed, even if the
    // window is destroyed first. gtk_window_close then goes through delete-event just as the close
    // button does.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer widget) -> gboolean {
            gtk_window_close(GTK_WINDOW(widget));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window), g_object_unref);
}

Window* Runtime::find_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void Runtime::destroy_window(std::string_view label) {
    KELNO_CHECK_THREAD(Gui);
    // Destroying directly skips delete-event and its close hook; a label with no open window
    // changes nothing.
    if (Window* window = find_window(label)) gtk_widget_destroy(window->window);
}

Status Runtime::open_window_now(const WindowSpec& spec) {
    KELNO_CHECK_THREAD(Gui);
    // Fails before activation has built the context and after the loop has ended.
    if (!running_ || context_ == nullptr) return fail("приложение не запущено");
    if (spec.label.value().empty()) return fail("у окна нет метки");
    if (Window* open = find_window(spec.label.value())) {
        // Shown and asked for the focus; a minimised window is not restored
        // (presenting it would map it again).
        GtkWindow* window = GTK_WINDOW(open->window);
        gtk_widget_show(open->window);
        GdkWindow* gdk_window = gtk_widget_get_window(open->window);
        const bool iconified =
            gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (!iconified) {
            gtk_window_present(window);
        } else {
            gdk_window_focus(gdk_window, GDK_CURRENT_TIME);
        }
        return {};
    }
    create_window(spec);
    return {};
}

Status Runtime::open_window(const WindowSpec& spec) {
    struct Request {
        Runtime* rt;
        WindowSpec spec;
        std::promise<Status> done;
        bool answered = false;
    };
    // On the GUI thread the window is opened directly; waiting there would block the very loop
    // that has to run the idle callback.
    if (on_gui_thread()) return open_window_now(spec);
    if (!running_) return fail("приложение не запущено");
    // The request is shared between this thread and the idle source and deleted only by the
    // source's destroy notify, which also gives the promise an error if the callback never ran.
    auto* request = new Request{this, spec, {}, false};
    std::future<Status> done = request->done.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Request*>(data);
            r->done.set_value(r->rt->open_window_now(r->spec));
            r->answered = true;
            return G_SOURCE_REMOVE;
        },
        request,
        [](gpointer data) {
            auto* r = static_cast<Request*>(data);
            if (!r->answered) r->done.set_value(fail("приложение не запущено"));
            delete r;
        });
    // A loop that has ended runs nothing more: do not wait for it.
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // The future is checked every 100 ms, so a caller notices the end of the loop within about
        // that time instead of waiting forever.
        if (!running_) return fail("приложение закрывается");
    }
    return done.get();
}

void Runtime::quit(int code) {
    // The code is stored even when the loop is not running, so a quit made before run still
    // decides its result when GApplication reports 0.
    exit_code_ = code;
    if (!running_) return;
    // On the default context the lambda runs at once when called from its owner thread and is
    // queued otherwise; app_ is checked because run may have released it by the time it runs.
    g_main_context_invoke(
        nullptr,
        [](gpointer self) -> gboolean {
            auto* rt = static_cast<Runtime*>(self);
            if (rt->app_ != nullptr) g_application_quit(G_APPLICATION(rt->app_));
            return G_SOURCE_REMOVE;
        },
        this);
}

// Shell forwards every call to the one Runtime created with it.
Shell::Shell(Options options) : impl_(std::make_unique<Runtime>(options)) {}
Shell::~Shell() = default;
EventSink& Shell::events() { return impl_->events(); }
int Shell::run(CommandBridge& commands, App& app) { return impl_->run(commands, app); }
Status Shell::open_window(const WindowSpec& spec) { return impl_->open_window(spec); }
void Shell::quit(int code) { impl_->quit(code); }

}  // namespace kelno::shell
