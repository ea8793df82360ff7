/*
 * Blocking HTTP GET and POST over libcurl's easy interface, with the response head and body handed
 * to callbacks as they arrive. Each call to perform makes a fresh easy handle and a Transfer on
 * its own stack, which the header, body and progress callbacks share through their user pointer,
 * so they run only inside curl_easy_perform. Interim 1xx heads and the heads of followed redirects
 * are discarded, and only a final head reaches on_head, before any body chunk reaches on_data. A
 * proxy is checked and normalised once, when the client is built.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kelno::net {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run before other library use and is not thread safe; a function-local
// static is initialised exactly once even when threads race, so every entry point can call this.
void global_init_once() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Leading spaces and tabs go, and trailing ones go together with CR and LF, since header lines
// arrive with their line end: the part after the colon in "Content-Length: 12\r\n" becomes 12.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value as it may appear in a message: a password in the user part is
// replaced by "***".
std::string masked_proxy(std::string_view value) {
    const auto scheme_end = value.find("://");
    const std::size_t auth_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto auth_end = value.find_first_of("/?#", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = value.size();
    const auto at = value.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < auth_begin) return std::string(value);
    const auto colon = value.substr(0, at).find(':', auth_begin);
    if (colon == std::string_view::npos) return std::string(value);
    std::string out(value.substr(0, colon + 1));
    out += "***";
    out += value.substr(at);
    return out;
}

// Owns a CURLU for the scope; part copies the library's string and frees it, giving none when the
// part is absent.
struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    std::optional<std::string> part(CURLUPart which) const {
        char* text = nullptr;
        if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    }
};

// Owns the easy handle and the request header list, which must stay alive until curl_easy_perform
// returns, so both are freed only when perform's scope ends.
struct EasyHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// The state of one request, shared with the library's callbacks.
struct Transfer {
    CURL* h = nullptr;
    const std::function<bool(const ResponseHead&)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_data = nullptr;

    ResponseHead head;       // the response being received
    bool location = false;   // it carries a Location header
    bool head_done = false;  // the final response's head is complete
    bool declined = false;   // on_head answered false, or only the head was wanted
    bool receiver_stopped = false;

    std::chrono::milliseconds read_timeout{0};
    Clock::time_point last_activity = Clock::now();
    // Start at -1, so the first progress report always counts as activity.
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    bool read_timed_out = false;

    void touch() { last_activity = Clock::now(); }

    // Whether the library goes on to another response after this one: an
    // interim 1xx, or a redirect (redirects are always followed).
    bool continues() const {
        if (head.status >= 100 && head.status < 200) return true;
        // A 3xx other than 304 continues only with a Location header: a 302 with Location is
        // followed, and a 302 without one is the final answer.
        return location && head.status >= 300 && head.status < 400 && head.status != 304;
    }

    // The head is final; false stops the transfer here.
    bool finish_head() {
        // Set before on_head runs, so later header lines such as trailers are passed over, even
        // after a refusal.
        head_done = true;
        if (on_head && *on_head && !(*on_head)(head)) {
            declined = true;
            return false;
        }
        return true;
    }
};

// The code of a status line such as "HTTP/1.1 404 Not Found" or "HTTP/2 200".
int status_of(std::string_view line) {
    // Example: HTTP/2 200 gives 200 and HTTP/1.1 404 Not Found gives 404; a non-digit among the
    // three characters after the first space, or fewer than three, gives 0.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    int code = 0;
    std::size_t digits = 0;
    for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return digits == 3 ? code : 0;
}

// Any return other than n makes libcurl abort the transfer, so 0 is returned only when on_head
// declines and every other line is consumed.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.touch();
    if (t.head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a new head, so the heads of interim and redirect responses are
        // thrown away and the last one stands.
        t.head = ResponseHead{};
        t.location = false;
        t.head.status = status_of(line);
        return n;
    }
    // A blank line ends a head: after a 1xx or a followed redirect the library goes on to the next
    // response, and otherwise this head is final.
    if (line == "\r\n" || line == "\n") {
        if (t.continues()) return n;
        return t.finish_head() ? n : 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    Header h{std::string(trim_blanks(line.substr(0, colon))),
             std::string(trim_blanks(line.substr(colon + 1)))};
    if (iequals(h.name, "location")) t.location = true;
    t.head.headers.push_back(std::move(h));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.touch();
    if (!t.head_done) {
        if (t.continues()) return n;  // the body of a redirect being followed
        // A body with no end of head before it: take what was received as
        // the head.
        long code = 0;
        // The library's own status code replaces whatever the header callback did or did not
        // parse.
        curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &code);
        t.head.status = static_cast<int>(code);
        if (!t.finish_head()) return 0;
    }
    // An empty on_data function is skipped, so the chunk counts as consumed and is discarded.
    if (t.on_data && *t.on_data && !(*t.on_data)(std::string_view(data, n))) {
        t.receiver_stopped = true;
        return 0;
    }
    return n;
}

// libcurl calls this often, also while no bytes move. A change in either counter resets the idle
// clock, and an unchanged pair older than read_timeout aborts. Example: with 120 s, counters
// frozen for 121 s return 1, libcurl stops with a callback error, and perform reports the timeout
// from read_timed_out instead of that error.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& t = *static_cast<Transfer*>(user);
    if (down != t.last_down || up != t.last_up) {
        t.last_down = down;
        t.last_up = up;
        t.touch();
        return 0;
    }
    // A zero read timeout turns this check off.
    if (t.read_timeout.count() > 0 && Clock::now() - t.last_activity > t.read_timeout) {
        t.read_timed_out = true;
        return 1;
    }
    return 0;
}

// A control byte other than tab, which would end or split a header line.
bool breaks_header(std::string_view text) {
    // Tab is let through because it may appear inside a header value; CR, LF, NUL and DEL are not.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

long ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

// Gives the first header of that name, compared ignoring ASCII case, or null; the pointer is valid
// while the headers vector is unchanged.
const std::string* ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return &h.value;
    }
    return nullptr;
}

// Plain decimal digits only, so a sign, an inner space or an empty value gives none. The guard
// stops before n * 10 + 9 could pass UINT64_MAX, so a huge value gives none instead of wrapping.
std::optional<std::uint64_t> ResponseHead::content_length() const {
    const std::string* value = header("Content-Length");
    if (value == nullptr || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

Result<std::string> checked_proxy(std::string_view value) {
    global_init_once();
    auto refused = [&](std::string_view cause) {
        return fail("недопустимый адрес прокси " + masked_proxy(value) + ": " + std::string(cause));
    };
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    UrlHandle url;
    if (url.u == nullptr) return refused("нет памяти");
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the table below, not the library, decides
    // which ones are accepted.
    if (auto rc = curl_url_set(url.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return refused(curl_url_strerror(rc));
    }
    std::string scheme = url.part(CURLUPART_SCHEME).value_or("");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
    static constexpr std::array<std::pair<std::string_view, const char*>, 6> kSchemes{{
        {"http", "80"},
        {"https", "443"},
        {"socks4", "1080"},
        {"socks4a", "1080"},
        {"socks5", "1080"},
        {"socks5h", "1080"},
    }};
    auto known =
        std::find_if(kSchemes.begin(), kSchemes.end(), [&](const auto& s) { return s.first == scheme; });
    if (known == kSchemes.end()) return refused("неподдерживаемая схема " + scheme);
    if (url.part(CURLUPART_HOST).value_or("").empty()) return refused("не указан узел");
    // Filling in the default port makes the stored URL carry a port in every accepted case.
    if (!url.part(CURLUPART_PORT)) curl_url_set(url.u, CURLUPART_PORT, known->second, 0);
    auto out = url.part(CURLUPART_URL);
    if (!out) return refused("адрес не собирается");
    return *out;
}

// A bad proxy fails the build, so a built client holds either a checked proxy or none.
Result<HttpClient> HttpClient::build(ClientOptions options) {
    global_init_once();
    if (options.proxy) {
        KELNO_ASSIGN_OR_RETURN(options.proxy, checked_proxy(*options.proxy));
    }
    return HttpClient(std::move(options));
}

Result<Response> HttpClient::get(std::string_view url, const std::vector<Header>& headers) const {
    Response out;
    // The whole body is kept in memory, and the head arrives through the return value.
    auto head = get_streamed(url, headers, {}, [&](std::string_view chunk) {
        out.body.append(chunk);
        return true;
    });
    KELNO_TRY(head);
    out.head = std::move(*head);
    return out;
}

Result<ResponseHead> HttpClient::get_head(std::string_view url, const std::vector<Header>& headers) const {
    // Declining at the head ends the transfer before any body, and perform returns the head as a
    // success.
    const std::function<bool(const ResponseHead&)> stop = [](const ResponseHead&) { return false; };
    return get_streamed(url, headers, stop, {});
}

Result<Response> HttpClient::post(std::string_view url, const std::vector<Header>& headers,
                                  std::string_view body) const {
    Response out;
    const std::function<bool(std::string_view)> keep = [&](std::string_view chunk) {
        out.body.append(chunk);
        return true;
    };
    auto head = perform(url, headers, &body, {}, keep);
    KELNO_TRY(head);
    out.head = std::move(*head);
    return out;
}

Result<ResponseHead> HttpClient::get_streamed(std::string_view url, const std::vector<Header>& headers,
                                              const std::function<bool(const ResponseHead&)>& on_head,
                                              const std::function<bool(std::string_view)>& on_data) const {
    return perform(url, headers, nullptr, on_head, on_data);
}

Result<ResponseHead> HttpClient::post_streamed(std::string_view url, const std::vector<Header>& headers,
                                               std::string_view body,
                                               const std::function<bool(const ResponseHead&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_data) const {
    return perform(url, headers, &body, on_head, on_data);
}

// Configures one easy handle, runs it to completion on the calling thread and turns the Transfer's
// flags into a result. The error buffer, the URL copy, the CA path and the header list all live in
// this frame and stay valid for the whole of curl_easy_perform.
Result<ResponseHead> HttpClient::perform(std::string_view url, const std::vector<Header>& headers,
                                         const std::string_view* body,
                                         const std::function<bool(const ResponseHead&)>& on_head,
                                         const std::function<bool(std::string_view)>& on_data) const {
    EasyHandle easy;
    if (easy.h == nullptr) return fail("не удалось начать HTTP-запрос");
    CURL* h = easy.h;
    Transfer t;
    t.h = h;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.read_timeout = options_.read_timeout;

    std::array<char, CURL_ERROR_SIZE> error{};
    const std::string target(url);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    // Timeouts run without signals, which a program with several threads needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to http and https as well, so a Location cannot lead to another protocol;
    // at most 10 are followed.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(options_.connect_timeout));
    // A total_timeout of 0 means no overall limit in libcurl, so stalls are bounded only by the
    // read timeout in on_progress.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(options_.total_timeout));
    const std::string ca_file = options_.extra_ca_file ? options_.extra_ca_file->string() : std::string();
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    if (options_.direct) {
        // An empty proxy also turns off the proxy variables of the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (options_.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
        // Every request goes through it: no exceptions from NO_PROXY.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    if (body != nullptr) {
        // Sent as given; the library neither copies nor converts it.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // An empty body passes an empty string rather than a possibly null data pointer, since a
        // null POSTFIELDS would make libcurl take the body from a read callback.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // A tunnel's "200 Connection established" is not the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    for (const auto& header : headers) {
        // A line break in a value (a key read from another program's file)
        // would add headers of its own; the value itself is never shown.
        if (breaks_header(header.name) || breaks_header(header.value))
            return fail("недопустимые символы в заголовке запроса " + header.name);
        const std::string line = header.name + ": " + header.value;
        curl_slist* next = curl_slist_append(easy.headers, line.c_str());
        if (next == nullptr) return fail("не удалось начать HTTP-запрос");
        easy.headers = next;
    }
    if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // The progress callback runs only while progress is switched on, and the read timeout depends
    // on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    t.touch();
    const CURLcode rc = curl_easy_perform(h);
    // Checked before rc: a decline makes libcurl report a write error, yet the caller already has
    // what it wanted, so the head is the result.
    if (t.declined) return std::move(t.head);
    if (t.receiver_stopped) return fail("передача прервана");
    if (t.read_timed_out) {
        return fail("Operation timed out: no data received for " +
                    std::to_string(options_.read_timeout.count()) + " milliseconds");
    }
    if (rc != CURLE_OK) return fail(error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc));
    if (!t.head_done) {
        // Finished without a final head seen (e.g. a redirect the library
        // did not follow): the last response is the result.
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        t.head.status = static_cast<int>(code);
    }
    return std::move(t.head);
}

// The application's client: proxy from the settings, 30 s to connect, 120 s without data before
// aborting, and no limit on the whole transfer, so a long download runs for as long as data keeps
// coming.
Result<HttpClient> http_client(const SettingsSource& settings) {
    ClientOptions options;
    options.proxy = proxy_url(settings);
    options.connect_timeout = std::chrono::seconds(30);
    options.read_timeout = std::chrono::seconds(120);
    options.total_timeout = std::chrono::milliseconds(0);
    auto client = HttpClient::build(std::move(options));
    if (!client) return fail("не удалось создать HTTP-клиент: " + client.error());
    return client;
}

}  // namespace kelno::net
