#pragma once
// Inside the shell (GTK/WebKitGTK; only src/shell includes this): the running
// application, its windows and the queue that carries answers and events from
// any thread to the GUI thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_bridge.hpp"
#include "core/events.hpp"
#include "shell/design_background.hpp"
#include "shell/listeners.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace kelno::shell {

class Runtime;

// One window: a GTK window holding one web view on the application's page.
// A call whose argument text is too large for one message: the parts so far.
struct PartialCall {
    std::string text;
    std::uint64_t next_part = 0;
};

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // the view's, holding the bridge
    Runtime* runtime = nullptr;
    std::chrono::steady_clock::time_point last_crash_reload{};
    // Argument texts of calls that arrive in parts, by the page's call id,
    // until their last part; dropped when another page loads.
    std::map<std::uint64_t, PartialCall> partial_calls;
};

// Carries what other threads send to the pages: events (EventSink) and the
// answers of commands. Items are queued under a mutex and handed over in
// order by one idle callback per batch on the GUI thread; consecutive events
// for a page go to it in one script evaluation. An answer never overtakes an
// event queued before it.
class Outbox final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json, std::optional<std::string> target) override;

    // Queues the answer `envelope` for `reply` (both owned by the item from
    // here on; released on the GUI thread).
    void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope);

    // Attaches the running application (GUI thread). Until then, and after
    // detach(), everything is dropped; a dropped answer's references are left
    // to the end of the process, since only the GUI thread may release them.
    void attach(Runtime* runtime);
    void detach();

private:
    struct Item {
        std::string event;  // empty for an answer
        std::string payload;
        std::optional<std::string> target;
        WebKitScriptMessageReply* reply = nullptr;
        JSCContext* context = nullptr;
    };

    void push(Item item);
    static gboolean drain_cb(gpointer self);
    void drain();

    std::mutex mu_;
    std::vector<Item> queue_;
    Runtime* runtime_ = nullptr;
    guint source_ = 0;
};

// Gives a page call exactly one answer from any thread: the first call of
// answer() wins; a slot dropped unanswered answers with an error.
class ReplySlot {
public:
    ReplySlot(std::shared_ptr<Outbox> outbox, WebKitScriptMessageReply* reply, JSCContext* context);
    ~ReplySlot();
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    void answer(const CommandResult& result);

private:
    std::shared_ptr<Outbox> outbox_;
    std::mutex mu_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Answers a page call at once (GUI thread).
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const CommandResult& result);

class Runtime {
public:
    explicit Runtime(Options options);
    ~Runtime();

    int run(CommandBridge& commands, App& app);
    Status open_window(const WindowSpec& spec);
    void quit(int code);

    EventSink& events() { return *outbox_; }
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
    ListenerTable& listeners() { return listeners_; }
    CommandBridge* commands() const { return commands_; }
    Window* find_window(std::string_view label);
    // Automation only: the driver may reach the tray and close requests.
    bool automation() const { return options_.automation; }
    bool own_painting_variable() const { return options_.own_painting_variable; }
    Tray* tray() const { return tray_.get(); }
    // Whether the caller runs on the thread that runs the application, and
    // whether the application runs (its loop has not ended).
    bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }
    bool running() const { return running_; }

    // Closes the window `label` (GUI thread); closing the main window ends the application.
    void destroy_window(std::string_view label);

    // Paints every window and view, and those opened later, in the background
    // of `design` (GUI thread); a name that is no design changes nothing.
    void show_design_background(std::string_view design);

private:
    static void on_activate(GtkApplication* app, gpointer self);
    static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer window);
    static void on_window_destroy(GtkWidget* widget, gpointer window);
    static gboolean on_quit_signal(gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession* session, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);

    void build_context();
    void paint_background(Window& window) const;
    Window* create_window(const WindowSpec& spec);
    Status open_window_now(const WindowSpec& spec);

    Options options_;
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    ListenerTable listeners_;
    CommandBridge* commands_ = nullptr;
    App* core_app_ = nullptr;
    std::unique_ptr<Tray> tray_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::atomic<bool> running_ = false;
    std::thread::id gui_thread_;
    std::atomic<int> exit_code_ = 0;
    std::vector<guint> signal_sources_;
    // Until a page names a design: the default one's. Nobody is signed in at
    // start, and the account's design is known only to its pages.
    Rgb background_ = design_background(kDefaultDesign).value_or(Rgb{});
    GtkCssProvider* window_style_ = nullptr;  // the windows' background, behind the views
};

// Asks to close `window` as its frame's close button does (the close hook
// decides), once the caller has returned; the window may be gone by then.
void request_close_later(GtkWidget* window);

// The page bridge of one view: its user script and message handler.
void attach_bridge(Window& window, WebKitUserContentManager* content);

// Serves every request of the application's scheme from the embedded assets.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer unused);

// Decides where a view may go: the own origin only; web links go to the system browser.
gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer window);

}  // namespace kelno::shell
