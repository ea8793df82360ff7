// The application's origin in the views: every request of the "kelno" scheme
// is answered from the embedded assets, and a view may show nothing else.

#include <libsoup/soup.h>

#include "assets/serve.hpp"
#include "foundation/logging.hpp"
#include "platform/orphans.hpp"
#include "shell/page_painting.hpp"
#include "shell/policy.hpp"
#include "shell/runtime.hpp"

namespace kelno::shell {
namespace {

constexpr std::string_view kTarget = "kelno_shell";

// Hands an http or https link to the desktop's default handler. The launch context comes from the
// window's display, so the variables can be unset for the launched process alone. A failed launch
// is logged and goes no further.
void open_in_browser(const char* uri, Window* window) {
    GError* error = nullptr;
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(window->window));
    // The browser is not one of ours: its web helpers must not carry our mark.
    g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), std::string(kWebviewOwnerVariable).c_str());
    // Nor the way our pages are painted, unless the user chose it.
    if (window->runtime->own_painting_variable()) {
        g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch),
                                      std::string(kCpuPaintingVariable).c_str());
    }
    const bool opened = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &error);
    // The context is released whether or not the launch worked; error is only set when it failed.
    g_object_unref(launch);
    if (!opened) {
        log::warn(kTarget, "could not open the link in the system browser",
                  {{"uri", uri}, {"error", error != nullptr ? error->message : ""}});
        g_clear_error(&error);
    }
}

}  // namespace

// A null URI is looked up as the empty string. Whatever serve_asset answers (status, type, headers
// and body) becomes the one response that finishes the request.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    assets::AssetResponse answer = assets::serve_asset(uri != nullptr ? uri : "");

    const gint64 size = static_cast<gint64>(answer.body.size());
    // The body moves to the heap so the GBytes can point into it without a copy. The free function
    // deletes the string once the last reference to the bytes is gone, which may be long after
    // this function has returned.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, and the response one to the stream, so each
    // local reference is dropped as soon as it has been handed on.
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          soup_status_get_phrase(static_cast<guint>(answer.status)));
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    // Only navigations and new-window requests are judged here; FALSE leaves every other decision
    // type to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // responses: WebKit's default handling
    }
    auto* window = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) uri = "";

    switch (classify_uri(uri)) {
        case UriKind::Own:
            // The page stays in its window; it never opens another view of itself.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        case UriKind::External:
            // The view itself never loads a web address: the decision is ignored first, and then
            // the link goes to the browser.
            webkit_policy_decision_ignore(decision);
            open_in_browser(uri, window);
            return TRUE;
        case UriKind::Refused: break;
    }
    // Reached for every other scheme and for addresses that only begin like the origin; each
    // refusal is logged with the window's label before it is ignored.
    log::warn(kTarget, "refused to navigate", {{"window", window->label}, {"uri", uri}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace kelno::shell
