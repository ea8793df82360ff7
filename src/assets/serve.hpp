#pragma once
// Answers the webviews' requests on the application's own origin
// ("kelno://localhost/...") from the embedded asset table.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::assets {

struct AssetResponse {
    int status;  // 200, or 500 when not even the page exists
    std::string content_type;
    std::string body;                                          // the decompressed file (or the error text)
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
};

// What a request URL names: `path` is the decoded path without its leading
// "/" ("index.html" for the root), `key` the table key formed from its parts.
struct AssetRequest {
    std::string path;
    std::string key;
};

// Query and fragment are ignored; a URL on another origin names the root.
// Percent escapes are decoded (invalid UTF-8 becomes U+FFFD); "/" and "\"
// both separate parts, empty parts are dropped, "." and ".." are kept as
// they are (so they never name a file of the table).
AssetRequest asset_request(std::string_view url);

// The policy `configured` with "'self'" (when missing) and then `script_sources`
// appended to script-src; unchanged (but normalised) when there are no sources.
std::string page_policy(std::string_view configured, std::span<const std::string> script_sources);

// The content type of `body` served for the requested `path`: SVG by its
// extension, else by the body's signature when it has a known one, else by
// the extension ("text/html" when nothing matches).
std::string content_type_for(std::string_view path, std::string_view body);

// The full answer to one request: the file (falling back to key + ".html",
// key + "/index.html" and finally "/index.html"), its content type, the
// Access-Control-Allow-Origin header and, for a page, the policy header.
AssetResponse serve_asset(std::string_view url);

}  // namespace kelno::assets
