#pragma once
// The HTTP client of outside requests (model hub, downloads): an explicit
// proxy for every request, our user agent, connect/read/total time limits,
// redirects followed, server certificates checked against the system's roots.
//
// A client is cheap: build one per operation. Its calls may run on several
// threads at once; each request has its own connection handle.
// (The library's one-time global set-up is process-wide by the library's
// own rule.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "net/hub.hpp"

namespace kelno::net {

struct Header {
    std::string name;
    std::string value;
};

// The status line and headers of the final response (after redirects).
struct ResponseHead {
    int status = 0;
    std::vector<Header> headers;  // in arrival order

    // The first header of that name (ASCII case ignored), or null.
    const std::string* header(std::string_view name) const;
    // The body length the response announced: Content-Length as decimal
    // digits fitting 64 bits, else none.
    std::optional<std::uint64_t> content_length() const;
};

struct Response {
    ResponseHead head;
    std::string body;
};

struct ClientOptions {
    // Used for every request, http and https alike. Schemes http, https,
    // socks4, socks4a, socks5, socks5h; without a scheme, http. Without a
    // port: 80 (http), 443 (https), 1080 (socks). None: the library's own
    // reading of the standard proxy variables applies.
    std::optional<std::string> proxy;
    // No proxy at all, not even one of the standard proxy variables (for
    // requests to this machine's own servers). Wins over `proxy`.
    bool direct = false;
    std::string user_agent = std::string(kUserAgent);
    std::chrono::milliseconds connect_timeout{30'000};
    // Longest wait for the next data while a request runs; 0: none.
    std::chrono::milliseconds read_timeout{0};
    // Longest time for a whole request; 0: none.
    std::chrono::milliseconds total_timeout{0};
    // A CA bundle file trusted besides the system's certificate folder, in
    // place of the default bundle file; for tests that serve HTTPS with
    // their own authority. Certificates are checked either way.
    std::optional<std::filesystem::path> extra_ca_file;
};

// The proxy URL the client uses for `value` (scheme and port filled in), or
// "недопустимый адрес прокси <value>: <cause>" (a password in the value is
// shown as "***").
Result<std::string> checked_proxy(std::string_view value);

class HttpClient {
public:
    // Fails when the options cannot be used (a proxy the library refuses).
    static Result<HttpClient> build(ClientOptions options);

    const ClientOptions& options() const { return options_; }

    // GET with the whole body in memory. A response with any status is a
    // result; an error is a request that got no response (refused, time-out,
    // TLS failure ...), with the library's text.
    Result<Response> get(std::string_view url, const std::vector<Header>& headers = {}) const;

    // POST of `body` with the whole answer in memory; results and errors as
    // with get. `headers` name the body's type.
    Result<Response> post(std::string_view url, const std::vector<Header>& headers,
                          std::string_view body) const;

    // GET until the final response's head has arrived; the body is not read.
    Result<ResponseHead> get_head(std::string_view url, const std::vector<Header>& headers = {}) const;

    // GET handing the body to `on_data` as it arrives. `on_head` sees the
    // final head first; when it answers false the body is not read and the
    // head is the result. When `on_data` answers false the transfer stops
    // with "передача прервана".
    Result<ResponseHead> get_streamed(std::string_view url, const std::vector<Header>& headers,
                                      const std::function<bool(const ResponseHead&)>& on_head,
                                      const std::function<bool(std::string_view)>& on_data) const;

    // POST of `body` with the answer handed over as get_streamed does.
    Result<ResponseHead> post_streamed(std::string_view url, const std::vector<Header>& headers,
                                       std::string_view body,
                                       const std::function<bool(const ResponseHead&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_data) const;

private:
    // The one transfer behind every call: a GET, or a POST of `*body`.
    Result<ResponseHead> perform(std::string_view url, const std::vector<Header>& headers,
                                 const std::string_view* body,
                                 const std::function<bool(const ResponseHead&)>& on_head,
                                 const std::function<bool(std::string_view)>& on_data) const;

    explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}
    ClientOptions options_;
};

// The client of the hub requests: proxy_url() as the proxy, connect time
// limit 30 s, read time limit 120 s, no total limit. Fails with
// "не удалось создать HTTP-клиент: " and the cause.
Result<HttpClient> http_client(const SettingsSource& settings = no_account_settings);

}  // namespace kelno::net
