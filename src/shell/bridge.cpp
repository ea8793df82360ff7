// The page bridge: calls arrive as script messages with a reply, posted by the
// relay in the bridge's own script world of the top frame (bridge_script.hpp).
// Names beginning with "plugin:" are the shell's own commands, checked against
// the window capability; every other name goes to the core's command bridge.

#include <nlohmann/json.hpp>

#include "core/app_config.hpp"
#include "shell/bridge_script.hpp"
#include "shell/policy.hpp"
#include "shell/runtime.hpp"

namespace kelno::shell {
namespace {

using nlohmann::json;

// Writes compact JSON text with no indentation and leaves non-ASCII characters as UTF-8; a string
// holding invalid UTF-8 gets replacement characters instead of making the dump throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Turns raw text into a quoted, escaped JSON string literal: the label main becomes "main" with
// its quotes. Error messages and the plain string answers use it.
std::string json_text(std::string_view text) { return dump(json(std::string(text))); }

// A string property of a JS object, if it holds one, over its whole length:
// a name with a NUL inside stays that name, not the part before the NUL.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    // The property read hands back a new reference, and the single unref at the end releases it on
    // every path. A missing property comes back as undefined, which is not a string, so the result
    // is nullopt.
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(value)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // An empty string's bytes may come back with no data pointer; that case is the empty
        // string.
        out = data != nullptr ? std::string(data, size) : std::string();
        g_bytes_unref(bytes);
    }
    g_object_unref(value);
    return out;
}

// A property holding a whole number from 0 to 2^53, or nullopt.
std::optional<std::uint64_t> whole_number_property(JSCValue* object, const char* name) {
    // Up to 2^53 every whole number is exact as a double. The bound is checked before the cast, so
    // the cast never overflows. The round trip rejects fractions: 2.5 casts to 2, 2.0 differs from
    // 2.5, so the answer is nullopt. NaN fails the first comparison.
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::uint64_t> out;
    if (jsc_value_is_number(value)) {
        const double n = jsc_value_to_double(value);
        if (n >= 0 && n <= 9007199254740992.0 && n == static_cast<double>(static_cast<std::uint64_t>(n)))
            out = static_cast<std::uint64_t>(n);
    }
    g_object_unref(value);
    return out;
}

// Only a real JS true counts. A missing property, the string "true" or the number 1 all read as
// false, so a part is the last one only when "last" is the boolean true.
bool boolean_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    const bool out = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    g_object_unref(value);
    return out;
}

// The longest argument text a call may bring in parts (a 50 MiB attachment
// written as JSON numbers takes about 190 MB).
constexpr std::size_t kLargestCallText = std::size_t{512} << 20;

// The bytes of a call body that the page sent as base64 (the bridge encodes an
// ArrayBuffer or typed array so); nullopt when the text is not base64.
std::optional<std::string> base64_body(std::string_view text) {
    // Base64 text comes in groups of four characters. The trailing '=' are counted as padding, and
    // the loop checks only the characters before them. "QQ==" has padding 2, so it checks "QQ".
    // "====" has no data character, so its padding is 4 and it is refused. An '=' in the middle
    // fails the alphabet check.
    if (text.size() % 4 != 0) return std::nullopt;
    const std::size_t data_end = text.find_last_not_of('=');
    const std::size_t padding = data_end == std::string_view::npos ? text.size() : text.size() - data_end - 1;
    if (padding > 2) return std::nullopt;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        const char c = text[i];
        if (!g_ascii_isalnum(c) && c != '+' && c != '/') return std::nullopt;
    }
    // Empty text is an empty body; no decoding is needed.
    if (text.empty()) return std::string();
    gsize size = 0;
    // The view is not NUL-terminated, so it is copied into a string to get a terminated text for
    // the decoder. The decoded buffer is copied out and then freed.
    guchar* data = g_base64_decode(std::string(text).c_str(), &size);
    std::string out(reinterpret_cast<const char*>(data), size);
    g_free(data);
    return out;
}

// References for one synchronous call only: name and args refer to run_plugin's locals, so nothing
// may keep a PluginCall after it returns. dialog_open copies the reply and context into a
// ReplySlot for the answer it gives later.
struct PluginCall {
    Window& window;
    const std::string& name;
    const json& args;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// A missing key or one that is not a string fails with the command and key named, e.g.
// plugin:window|destroy: "label" must be a string.
Result<std::string> required_string(const PluginCall& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) {
        return fail(call.name + ": \"" + key + "\" must be a string");
    }
    return it->get<std::string>();
}

Result<std::uint64_t> required_number(const PluginCall& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_number_unsigned()) {
        return fail(call.name + ": \"" + key + "\" must be a non-negative whole number");
    }
    return it->get<std::uint64_t>();
}

// The event name must be present, a string and non-empty. The first of these checks that fails
// gives the error.
Result<std::string> non_empty_event(const PluginCall& call) {
    KELNO_ASSIGN_OR_RETURN(auto event, required_string(call, "event"));
    if (event.empty()) return fail(call.name + ": the event name is empty");
    return event;
}

// {kind:"Any"} or {kind:"AnyLabel", label}; absent means Any.
Result<ListenTarget> listen_target(const PluginCall& call) {
    // Absent or null both give the default target. A bare string is also taken, as AnyLabel with
    // that string as the label. In an object, kind "Any" ignores any other field, while kind
    // "AnyLabel" needs a string label.
    auto it = call.args.find("target");
    if (it == call.args.end() || it->is_null()) return ListenTarget{};
    if (it->is_string()) {
        return ListenTarget{ListenTarget::Kind::AnyLabel, it->get<std::string>()};
    }
    if (it->is_object()) {
        auto kind = it->find("kind");
        if (kind != it->end() && *kind == "Any") return ListenTarget{};
        auto label = it->find("label");
        if (kind != it->end() && *kind == "AnyLabel" && label != it->end() && label->is_string()) {
            return ListenTarget{ListenTarget::Kind::AnyLabel, label->get<std::string>()};
        }
    }
    return fail(call.name +
                ": \"target\" must be {\"kind\":\"Any\"} or "
                "{\"kind\":\"AnyLabel\",\"label\":<window label>}");
}

// True only when the key holds the JSON boolean true; a missing key, "yes" or 1 count as false.
bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Serialises the payload again in compact form. An absent payload and an explicit null both become
// the text null.
std::string payload_of(const PluginCall& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? "null" : dump(*it);
}

// Checks run in order (event, then target, then handler), and the first failure is the answer. The
// listener is registered under this window's label. The registration id is answered as decimal
// text, which the page reads as a JSON number.
Result<std::string> event_listen(const PluginCall& call) {
    KELNO_ASSIGN_OR_RETURN(auto event, non_empty_event(call));
    KELNO_ASSIGN_OR_RETURN(auto target, listen_target(call));
    KELNO_ASSIGN_OR_RETURN(auto handler, required_number(call, "handler"));
    const std::uint32_t id =
        call.window.runtime->listeners().add(call.window.label, event, std::move(target), handler);
    return std::to_string(id);
}

// Only 32-bit ids are ever issued. A larger number is skipped rather than truncated, since
// truncating 2^32+5 to 5 could remove another registration.
Result<std::string> event_unlisten(const PluginCall& call) {
    KELNO_ASSIGN_OR_RETURN(auto event, non_empty_event(call));
    KELNO_ASSIGN_OR_RETURN(auto id, required_number(call, "eventId"));
    // Undoing a registration that is gone already is not an error.
    if (id <= UINT32_MAX) {
        call.window.runtime->listeners().remove(call.window.label, event, static_cast<std::uint32_t>(id));
    }
    return "null";
}

// No label is passed, so the emit names no single window.
Result<std::string> event_emit(const PluginCall& call) {
    KELNO_ASSIGN_OR_RETURN(auto event, non_empty_event(call));
    call.window.runtime->events().emit(event, payload_of(call), std::nullopt);
    return "null";
}

// The label is passed only for an AnyLabel target, so a target of kind Any behaves like
// event_emit.
Result<std::string> event_emit_to(const PluginCall& call) {
    KELNO_ASSIGN_OR_RETURN(auto event, non_empty_event(call));
    KELNO_ASSIGN_OR_RETURN(auto target, listen_target(call));
    std::optional<std::string> label;
    if (target.kind == ListenTarget::Kind::AnyLabel) label = target.label;
    call.window.runtime->events().emit(event, payload_of(call), std::move(label));
    return "null";
}

Result<std::string> window_destroy(const PluginCall& call) {
    KELNO_ASSIGN_OR_RETURN(auto label, required_string(call, "label"));
    // A page closes its own window only, never another one.
    if (label != call.window.label) {
        return fail("plugin:window|destroy: the window " + json_text(call.window.label) +
                    " may close only itself, not " + json_text(label));
    }
    // After the answer has left: the view goes with the window.
    struct Close {
        // Raw pointer and a copied label: the PluginCall and its strings are gone by the time the
        // idle callback runs.
        Runtime* runtime;
        std::string label;
    };
    // The destroy notify deletes the Close after the source is removed. Returning G_SOURCE_REMOVE
    // makes the callback run once.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* close = static_cast<Close*>(data);
            close->runtime->destroy_window(close->label);
            return G_SOURCE_REMOVE;
        },
        new Close{call.window.runtime, label}, [](gpointer data) { delete static_cast<Close*>(data); });
    return "null";
}

// "*.gguf" matching "x.GGUF" too: GTK's patterns are case-sensitive.
std::string any_case_pattern(std::string_view extension) {
    // Each letter becomes a bracket class, and characters without case stay as they are. "gguf"
    // gives "*.[gG][gG][uU][fF]", and "7z" gives "*.7[zZ]".
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = static_cast<char>(g_ascii_tolower(c));
        const char upper = static_cast<char>(g_ascii_toupper(c));
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        }
    }
    return pattern;
}

// Allocated on the heap by dialog_open and deleted only by the response handler. It carries the
// reply slot and the choice of one or many files to the moment the user answers.
struct OpenDialog {
    std::shared_ptr<ReplySlot> slot;
    bool multiple = false;
};

// Only an accepted dialog yields files; cancelling answers null. With multiple the answer is an
// array of paths, which may be empty. Otherwise it is one path, or null when the chooser has no
// local file name. The answer goes out before the OpenDialog is deleted and the dialog's own
// reference is dropped.
void on_open_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (open->multiple) {
            answer = json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f != nullptr; f = f->next) {
                answer.push_back(static_cast<const char*>(f->data));
            }
            g_slist_free_full(files, g_free);
        } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
            answer = file;
            g_free(file);
        }
    }
    open->slot->answer(dump(answer));
    delete open;
    g_object_unref(dialog);
}

// Shows the chooser and answers once the user has chosen (or cancelled);
// the bridge does not wait for it.
void dialog_open(const PluginCall& call) {
    // An options value that is missing or not an object leaves every option at its default: one
    // file, not a folder, no title and no filters.
    json options = json::object();
    if (auto it = call.args.find("options"); it != call.args.end() && it->is_object()) options = *it;
    const bool multiple = flag(options, "multiple");
    const bool directory = flag(options, "directory");
    std::string title;
    if (auto it = options.find("title"); it != options.end() && it->is_string()) title = *it;

    // A null title lets the toolkit choose one, and the calling window is the parent. The null
    // button labels use the toolkit's defaults.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(call.window.window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // Filter entries that are not objects, and extensions that are not strings, are skipped. "*"
    // is kept as it is because any_case_pattern would turn it into "*.*", which misses names
    // without a dot.
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const json& f : *filters) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (auto name = f.find("name"); name != f.end() && name->is_string()) {
                gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
            }
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
                for (const json& ext : *exts) {
                    if (!ext.is_string()) continue;
                    const std::string e = ext.get<std::string>();
                    gtk_file_filter_add_pattern(filter, e == "*" ? "*" : any_case_pattern(e).c_str());
                }
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // An existing folder opens the chooser in it. Any other path is preselected as a file name.
    if (auto path = options.find("defaultPath"); path != options.end() && path->is_string()) {
        const std::string p = path->get<std::string>();
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }

    // The ReplySlot takes the outbox, reply and context now, so the answer can still be sent after
    // on_message has returned.
    auto* open = new OpenDialog{
        std::make_shared<ReplySlot>(call.window.runtime->outbox(), call.reply, call.context), multiple};
    // No answer is given here; on_open_dialog_response gives it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_open_dialog_response), open);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Commands that exist only for the end-to-end tests, in automation mode: the
// tray menu and the window manager's close button are out of a WebDriver's
// reach.
constexpr std::string_view kTestCommandPrefix = "plugin:kelno-test|";

// {} answers the tray menu's items; {"activate": label} clicks one.
Result<std::string> test_tray(const PluginCall& call) {
    // Runs without a tray fail. With "activate", the call either clicks the item with that label
    // or fails when there is none. Without it, the call lists the items; a separator carries no
    // label and only a check item carries checked, e.g. [{"kind":"separator","enabled":true}].
    Tray* tray = call.window.runtime->tray();
    if (tray == nullptr) return fail(call.name + ": there is no tray");
    if (auto it = call.args.find("activate"); it != call.args.end()) {
        if (!it->is_string()) return fail(call.name + ": \"activate\" must be a string");
        if (!tray->activate(it->get<std::string>())) {
            return fail(call.name + ": no tray item " + json_text(it->get<std::string>()));
        }
        return "null";
    }
    json items = json::array();
    for (const Tray::ItemView& item : tray->items()) {
        json entry = {{"kind", item.kind}, {"enabled", item.enabled}};
        if (item.kind != "separator") entry["label"] = item.label;
        if (item.kind == "check") entry["checked"] = item.checked;
        items.push_back(std::move(entry));
    }
    return dump(items);
}

// A close request of the window `label`, as its close button makes one.
Result<std::string> test_close(const PluginCall& call) {
    // Unlike window_destroy, this may target any window by label; an unknown label fails.
    KELNO_ASSIGN_OR_RETURN(auto label, required_string(call, "label"));
    Window* target = call.window.runtime->find_window(label);
    if (target == nullptr) return fail(call.name + ": no window " + json_text(label));
    // After the answer has left: the request may end the application.
    request_close_later(target->window);
    return "null";
}

// {"open", "visible", "title"} of the window `label`.
Result<std::string> test_window(const PluginCall& call) {
    // A missing window is answered with {"open":false} rather than an error, so a closed window
    // reads as a normal state. A null title becomes "".
    KELNO_ASSIGN_OR_RETURN(auto label, required_string(call, "label"));
    Window* target = call.window.runtime->find_window(label);
    if (target == nullptr) return dump(json{{"open", false}});
    const char* title = gtk_window_get_title(GTK_WINDOW(target->window));
    return dump(json{{"open", true},
                     {"visible", gtk_widget_get_visible(target->window) != FALSE},
                     {"title", title != nullptr ? title : ""}});
}

// Test commands are matched by exact name, and each is answered at once. An unknown name under the
// test prefix fails.
void run_test_command(const PluginCall& call) {
    auto answer = [&](const CommandResult& result) { reply_now(call.reply, call.context, result); };
    if (call.name == "plugin:kelno-test|tray") return answer(test_tray(call));
    if (call.name == "plugin:kelno-test|close") return answer(test_close(call));
    if (call.name == "plugin:kelno-test|window") return answer(test_window(call));
    answer(fail(call.name + " is not supported"));
}

// Permission comes first. Test commands need automation mode, and every other command must be
// allowed for this window's label, so a refused command never reaches argument parsing.
void run_plugin(Window& window, const std::string& name, const std::string& payload, bool bytes,
                WebKitScriptMessageReply* reply, JSCContext* context) {
    auto answer = [&](const CommandResult& result) { reply_now(reply, context, result); };
    const bool test_command = name.starts_with(kTestCommandPrefix);
    if (test_command ? !window.runtime->automation()
                     : !app_config::shell_command_allowed(name, window.label, /*local_content=*/true)) {
        answer(fail(name + " not allowed on window " + json_text(window.label)));
        return;
    }
    // Byte payloads become null, and unparsable text becomes a discarded value because exceptions
    // are off. Neither is an object, so every plugin command needs a JSON object, at least "{}",
    // as text.
    json args = bytes ? json() : json::parse(payload, nullptr, false);
    if (!args.is_object()) {
        answer(fail(name + ": the arguments must be a JSON object"));
        return;
    }
    const PluginCall call{window, name, args, reply, context};
    if (test_command) return run_test_command(call);

    // Each handler answers before returning, except the file dialog, which answers when the user
    // responds.
    if (name == "plugin:event|listen") return answer(event_listen(call));
    if (name == "plugin:event|unlisten") return answer(event_unlisten(call));
    if (name == "plugin:event|emit") return answer(event_emit(call));
    if (name == "plugin:event|emit_to") return answer(event_emit_to(call));
    if (name == "plugin:app|version") return answer(json_text(app_config::kVersion));
    if (name == "plugin:app|name") return answer(json_text(app_config::kProductName));
    if (name == "plugin:app|identifier") return answer(json_text(app_config::kIdentifier));
    if (name == "plugin:window|destroy") return answer(window_destroy(call));
    if (name == "plugin:dialog|open") return dialog_open(call);
    answer(fail(name + " is not supported"));
}

// Every path returns TRUE, and every path answers: at once, through a ReplySlot later, or through
// the dialog's response.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto& window = *static_cast<Window*>(data);
    JSCContext* context = jsc_value_get_context(message);
    auto answer = [&](const CommandResult& result) { reply_now(reply, context, result); };

    // The view's current URI decides. A view with no URI, or with a page not classified as the
    // app's own, is refused before the message is read.
    const char* uri = webkit_web_view_get_uri(window.view);
    if (uri == nullptr || classify_uri(uri) != UriKind::Own) {
        answer(fail("calls are accepted only from pages of " + std::string(app_config::kOrigin)));
        return TRUE;
    }
    if (!jsc_value_is_object(message)) {
        answer(fail("malformed bridge call"));
        return TRUE;
    }
    std::optional<std::string> name = string_property(message, "cmd");
    if (!name) {
        answer(fail("the command name must be a string"));
        return TRUE;
    }
    // Without "part", "bytes" or "args", the call runs with an empty payload.
    Invocation inv;
    inv.name = std::move(*name);
    inv.window = WindowLabel{window.label};
    // Parts of one call share a call number and count up from index 0. Only index 0 creates an
    // entry. A wrong index, an unknown call number or a total above kLargestCallText drops the
    // whole call. For parts 0, 1, 2 with last on 2, next_part goes 0→1→2→3. A second index 0 for
    // an open call fails, because next_part is already 1.
    if (auto piece = string_property(message, "part")) {
        // A part of a call too large for one message: kept until the last
        // one, which runs the call with the whole text.
        const std::optional<std::uint64_t> call = whole_number_property(message, "call");
        const std::optional<std::uint64_t> index = whole_number_property(message, "index");
        auto partial = call ? window.partial_calls.find(*call) : window.partial_calls.end();
        if (call && index == 0 && partial == window.partial_calls.end())
            partial = window.partial_calls.emplace(*call, PartialCall{}).first;
        if (partial == window.partial_calls.end() || index != partial->second.next_part ||
            partial->second.text.size() + piece->size() > kLargestCallText) {
            if (partial != window.partial_calls.end()) window.partial_calls.erase(partial);
            answer(fail("malformed bridge call"));
            return TRUE;
        }
        partial->second.text += *piece;
        // Frees this part's copy now, since the same text was just appended and a part can be
        // large.
        piece.reset();
        ++partial->second.next_part;
        if (!boolean_property(message, "last")) {
            answer(CommandResult("null"));  // the relay sends the next part
            return TRUE;
        }
        // The joined text is a text payload, so bytes_payload stays false.
        inv.payload = std::move(partial->second.text);
        window.partial_calls.erase(partial);
    } else if (auto encoded = string_property(message, "bytes")) {
        std::optional<std::string> bytes = base64_body(*encoded);
        if (!bytes) {
            answer(fail("malformed bridge call"));
            return TRUE;
        }
        inv.payload = std::move(*bytes);
        inv.bytes_payload = true;
    } else if (auto args = string_property(message, "args")) {
        inv.payload = std::move(*args);
    }

    // run_plugin answers through the reply itself, so nothing more happens here.
    if (inv.name.starts_with("plugin:")) {
        run_plugin(window, inv.name, inv.payload, inv.bytes_payload, reply, context);
        return TRUE;
    }
    // The shared ReplySlot lets the core answer through respond whenever the command finishes. A
    // missing command bridge or a refused submit is answered as command-not-found.
    CommandBridge* commands = window.runtime->commands();
    auto slot = std::make_shared<ReplySlot>(window.runtime->outbox(), reply, context);
    inv.respond = [slot](CommandResult result) { slot->answer(result); };
    // The name is copied because inv is moved into submit and the fallback message still needs it.
    const std::string command = inv.name;
    if (commands == nullptr || !commands->submit(std::move(inv))) {
        slot->answer(fail(command_not_found(command)));
    }
    return TRUE;
}

}  // namespace

// The window's address is the signal data, so on_message finds this Window for each message.
void attach_bridge(Window& window, WebKitUserContentManager* content) {
    // Top frame only, in both worlds: no frame of a page gets a bridge, and the
    // handler exists in the bridge's world alone, which no page script enters.
    const std::string script = bridge_script(window.label);
    // This script goes into the page's own world and runs before any script of the document in the
    // top frame.
    WebKitUserScript* page_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
    const std::string relay(bridge_relay_script());
    // The relay runs in kBridgeWorld, the only world that can reach the message handler.
    WebKitUserScript* relay_script = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(relay_script);
    // The detailed signal "script-message-with-reply-received::<handler>" reaches on_message only
    // for messages of this handler.
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &window);
    // The handler is registered for kBridgeWorld only, so only the relay, and never the page
    // script, can post calls with a reply.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                           kBridgeWorld);
}

}  // namespace kelno::shell
