// Requests on the application's origin answered from the embedded table.

#include "assets/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "assets/assets.hpp"
#include "core/app_config.hpp"

namespace kelno::assets {
namespace {

// Returns the value of the first header whose name matches exactly, case included, or an empty
// string when there is none. An empty answer cannot tell a missing header from an empty one, which
// is why has_header exists.
std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k == name) return v;
    }
    return {};
}

bool has_header(const AssetResponse& r, std::string_view name) {
    return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
}

// A policy as directive name -> sources.
std::map<std::string, std::vector<std::string>> directives(std::string_view policy) {
    // Splits on "; " into directives and each directive on single spaces, so other spacing would
    // yield empty sources. The first word keys the map and the rest are its sources: "default-src
    // 'self'; script-src 'self' 'sha256-A='" gives default-src with 'self' and script-src with
    // 'self' and 'sha256-A='. A repeated directive fails the test instead of merging.
    std::map<std::string, std::vector<std::string>> out;
    std::size_t pos = 0;
    while (pos < policy.size()) {
        std::size_t cut = std::min(policy.find("; ", pos), policy.size());
        std::string_view piece = policy.substr(pos, cut - pos);
        std::vector<std::string> parts;
        for (std::size_t p = 0; p <= piece.size();) {
            std::size_t sp = std::min(piece.find(' ', p), piece.size());
            parts.emplace_back(piece.substr(p, sp - p));
            p = sp + 1;
        }
        auto& sources = out[parts.front()];
        EXPECT_TRUE(sources.empty()) << "repeated directive " << parts.front();
        sources.assign(parts.begin() + 1, parts.end());
        // Skips the two separator characters; when cut was policy.size() this passes the end and
        // ends the loop.
        pos = cut + 2;
    }
    return out;
}

std::string key_with(std::string_view prefix, std::string_view suffix) {
    // Takes the first table key with this prefix and suffix, so the tests need not hard-code the
    // middle of a built file's name. With no match the test is marked failed and the empty key
    // returned matches nothing.
    for (const AssetEntry& e : asset_entries()) {
        if (e.key.starts_with(prefix) && e.key.ends_with(suffix)) return std::string(e.key);
    }
    ADD_FAILURE() << "no entry " << prefix << "*" << suffix;
    return {};
}

TEST(AssetsServe, RequestsToFiles) {
    const std::string script = key_with("/assets/index-", ".js");
    const std::string style = key_with("/assets/index-", ".css");
    const std::string o(app_config::kOrigin);
    struct Case {
        std::string url;
        std::string served;  // the key whose bytes answer
        const char* type;
        bool page;
    };
    // For each URL the query and fragment are dropped, a trailing slash is ignored, escapes are
    // decoded, backslashes and doubled slashes are folded, and scheme and host are matched without
    // regard to case. Dot segments are not resolved, so "/assets/../index.html" matches no key
    // and, like "/welcome" or another origin, is answered with the page itself.
    const Case cases[] = {
        {o + "/", "/index.html", "text/html", true},
        {o, "/index.html", "text/html", true},
        {o + "/index.html", "/index.html", "text/html", true},
        {o + script + "?v=1#top", script, "text/javascript", false},
        {o + script + "#a?b", script, "text/javascript", false},
        {o + "/welcome", "/index.html", "text/html", true},
        {o + style + "/", style, "text/css", false},
        {o + "/index%2Ehtml", "/index.html", "text/html", true},
        {o + "/favicon.png", "/favicon.png", "image/png", false},
        {o + "/assets/../index.html", "/index.html", "text/html", true},
        {o + "/..\\index.html", "/index.html", "text/html", true},
        {o + "//assets//" + script.substr(8), script, "text/javascript", false},
        {o + "/assets\\" + script.substr(8), script, "text/javascript", false},
        {"https://example.com" + script, "/index.html", "text/html", true},
        {"kelno://localhost.evil" + script, "/index.html", "text/html", true},
        {"KELNO://LOCALHOST" + script, script, "text/javascript", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const AssetResponse r = serve_asset(c.url);
        EXPECT_EQ(r.status, 200);
        // Bodies are compared with the bytes of the named key, so a case that falls back to the
        // page must name /index.html here.
        EXPECT_TRUE(r.body == *asset_bytes(c.served)) << "served other bytes than " << c.served;
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "kelno://localhost");
        EXPECT_EQ(has_header(r, "Content-Security-Policy"), c.page);
        // The page carries three headers (type, allowed origin and policy) and every other file
        // two, pinned exactly by this count.
        EXPECT_EQ(r.headers.size(), c.page ? 3u : 2u);
    }
}

TEST(AssetsServe, PagePolicyAdmitsExactlyTheBuiltScripts) {
    const AssetResponse r = serve_asset("kelno://localhost/");
    const auto served = directives(header(r, "Content-Security-Policy"));
    auto configured = directives(app_config::kContentSecurityPolicy);

    // The served script-src must be exactly 'self' followed by the hashes reported for
    // /index.html, in that order, while style-src must still allow inline styles.
    std::vector<std::string> script_src{"'self'"};
    for (const std::string& s : asset_script_hashes("/index.html")) script_src.push_back(s);
    EXPECT_EQ(served.at("script-src"), script_src);
    EXPECT_NE(std::find(served.at("style-src").begin(), served.at("style-src").end(), "'unsafe-inline'"),
              served.at("style-src").end());

    // Overwriting script-src in the configured policy and then comparing whole maps proves every
    // other directive passes through unchanged.
    configured["script-src"] = script_src;
    EXPECT_EQ(served, configured) << "only script-src may change";
}

TEST(AssetsServe, PolicyEditing) {
    const std::vector<std::string> two{"'sha256-A='", "'sha256-B='"};
    struct Case {
        const char* configured;
        std::vector<std::string> sources;
        const char* policy;
    };
    // page_policy keeps an existing script-src's sources, adds 'self' only when it is missing and
    // appends the hashes; without a script-src it appends a new one. Whitespace is normalised,
    // empty directives are dropped, and with no hashes script-src stays as written.
    const Case cases[] = {
        {"default-src 'self'; script-src 'self'", two,
         "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='"},
        {"script-src https://x", two, "script-src https://x 'self' 'sha256-A=' 'sha256-B='"},
        {"default-src 'none'", two, "default-src 'none'; script-src 'self' 'sha256-A=' 'sha256-B='"},
        {"  img-src  data:   blob: ;; script-src 'self' ;", {}, "img-src data: blob:; script-src 'self'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page_policy(c.configured, c.sources), c.policy) << c.configured;
    }
}

TEST(AssetsServe, UrlToPathAndKey) {
    struct Case {
        const char* url;
        const char* path;
        const char* key;
    };
    // path is the decoded request path without its leading and trailing slash, and is index.html
    // only when nothing follows the host. key turns backslashes into slashes and collapses
    // repeats, so "//" gives an empty path but key "/". Invalid UTF-8 becomes replacement
    // characters, malformed escapes stay literal, dot segments are kept, and any other host, an
    // escaped slash included, yields the page.
    const Case cases[] = {
        {"kelno://localhost", "index.html", "/index.html"},
        {"kelno://localhost/", "index.html", "/index.html"},
        {"kelno://localhost/?x=1", "index.html", "/index.html"},
        {"kelno://localhost/a/b.js/", "a/b.js", "/a/b.js"},
        {"kelno://localhost/a//b", "a//b", "/a/b"},
        {"kelno://localhost//", "", "/"},
        {"kelno://localhost/a%2Fb%5Cc", "a/b\\c", "/a/b/c"},
        {"kelno://localhost/%D0%B8%D0%BC%D1%8F", "имя", "/имя"},
        {"kelno://localhost/%FFx%E2%82", "\xEF\xBF\xBDx\xEF\xBF\xBD", "/\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"kelno://localhost/%zz%4", "%zz%4", "/%zz%4"},
        {"kelno://localhost/./a/../b", "./a/../b", "/./a/../b"},
        {"kelno://localhost%2F", "index.html", "/index.html"},
        {"kelno://other/a.js", "index.html", "/index.html"},
    };
    for (const Case& c : cases) {
        const AssetRequest r = asset_request(c.url);
        EXPECT_EQ(r.path, c.path) << c.url;
        EXPECT_EQ(r.key, c.key) << c.url;
    }
}

TEST(AssetsServe, ContentTypes) {
    using namespace std::string_literals;
    struct Case {
        const char* path;
        std::string body;
        const char* type;
    };
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
    // Extensions are matched without regard to case and only in the last segment, so "a.b/c" has
    // none. No extension gives text/html unless the body carries a known signature, and a
    // signature also outranks a .js extension. A .png body without its signature falls back to
    // text/html, while .css keeps text/css even for an HTML-looking body.
    const Case cases[] = {
        {"a.css", "body{}", "text/css"},
        {"a.LESS", "x", "text/css"},
        {"a.mjs", "x", "text/javascript"},
        {"a.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"a.ico", "x", "image/vnd.microsoft.icon"},
        {"a.txt", "x", "text/plain"},
        {"a.csv", "x", "text/csv"},
        {"a.rtf", "x", "application/rtf"},
        {"a.bin", "x", "application/octet-stream"},
        {"a.png", "not really", "text/html"},
        {"word", "x", "text/html"},
        {"a.b/c", "x", "text/html"},
        {"icon", png, "image/png"},
        {"a.js", png, "image/png"},
        {"a.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        {"a.xml", "<?xml version=\"1.0\"?>", "text/xml"},
        {"a.html", "<!doctype html><html>", "text/html"},
        {"a.css", "<html><body>", "text/css"},
        {"x", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"x", "GIF89a", "image/gif"},
        {"x", "RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
        {"x", "\0\0\1\0\1\0"s, "image/vnd.microsoft.icon"},
        {"x", "%PDF-1.7", "application/pdf"},
        {"x", "PK\3\4", "application/zip"},
        {"x", "\x1f\x8b\x08\0", "application/gzip"},
        {"x", "wOFF", "font/woff"},
        {"x", "wOF2", "font/woff2"},
        {"x",
         "\0\0\0\x18"
         "ftypmp42"s,
         "video/mp4"},
        {"x",
         "\0\0\0\x1c"
         "ftypavif"s,
         "image/avif"},
        {"x", "#!/bin/sh\n", "text/x-shellscript"},
    };
    for (const Case& c : cases) {
        // Both path and body are printed because either one may decide the type.
        EXPECT_EQ(content_type_for(c.path, c.body), c.type) << c.path << " / " << c.body;
    }
}

}  // namespace
}  // namespace kelno::assets
