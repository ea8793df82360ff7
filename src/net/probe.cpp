/*
 * Checks whether the hub can be reached with one GET of its model list that waits only for the
 * head. The client is built with the resolved proxy and the probe's time limits, and the request
 * is timed with a steady clock. The outcome becomes a report, which can be written as JSON. A
 * non-2xx response is described with status_text, and a request that got no response carries the
 * client's error text. network_probe ties the probe to the signed-in account, whose settings are
 * loaded only when no environment variable decides.
 */
#include "net/probe.hpp"

#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "foundation/json.hpp"
#include "net/http_client.hpp"

namespace kelno::net {
namespace {

// Codes missing from the table, such as 299 or 599, fall to the default text rather than failing.
std::string_view reason_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace

// status_text(404) gives "404 Not Found"; status_text(299) gives "299 <unknown status code>".
std::string status_text(int code) { return std::to_string(code) + " " + std::string(reason_phrase(code)); }

Result<ProbeReport> probe_hub(const ProbeLimits& limits, const SettingsSource& settings) {
    ProbeReport report;
    report.endpoint = hub_endpoint(settings);
    const std::string address = hub_url(hub_endpoint(settings), "api/models?limit=1");

    // Timing starts before the client is built, so the build's own time counts. A failed build
    // returns its error without a report.
    const auto start = std::chrono::steady_clock::now();
    ClientOptions options;
    options.proxy = proxy_url(settings);
    options.connect_timeout = limits.connect;
    options.total_timeout = limits.total;
    KELNO_ASSIGN_OR_RETURN(const HttpClient client, HttpClient::build(std::move(options)));

    // Only the head is awaited, so the model list body is never downloaded. Redirects are followed
    // first.
    auto head = client.get_head(address);
    report.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    // Whether a proxy is configured is resolved once more after the request, from the environment
    // and the settings as they stand then.
    report.proxy_configured = proxy_url(settings).has_value();
    if (head) {
        report.status = head->status;
        // Any final status outside 200–299, e.g. 404, leaves ok false and gives the detail "сервер
        // ответил 404 Not Found".
        report.ok = head->status >= 200 && head->status <= 299;
        report.detail = report.ok ? "соединение работает" : "сервер ответил " + status_text(head->status);
    } else {
        // With no response, status stays 0, ok stays false, and the client's error text becomes
        // the detail.
        report.detail = head.error();
    }
    return report;
}

std::string probe_report_json(const ProbeReport& r) {
    json::Writer w;
    w.begin_object()
        .member("endpoint", r.endpoint)
        .member("ok", r.ok)
        .member("status", r.status)
        .member("ms", r.ms)
        .member("proxyConfigured", r.proxy_configured)
        .member("detail", r.detail)
        .end_object();
    return w.take();
}

CommandResult network_probe(const AppContext& app, const ProbeLimits& limits) {
    // Without a signed-in account the command fails before any network work.
    KELNO_ASSIGN_OR_RETURN(auto scope, account_of(app));
    // The scope is moved into the settings source, which keeps it alive for as long as the probe
    // uses it.
    KELNO_ASSIGN_OR_RETURN(const ProbeReport report,
                           probe_hub(limits, account_network_settings(std::move(scope))));
    return probe_report_json(report);
}

}  // namespace kelno::net
