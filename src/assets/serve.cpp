/*
 * Maps a request URL on the application's origin to an entry of the embedded table and builds the
 * whole answer. serve_asset normalises the URL with asset_request and tries a fixed list of
 * candidate keys through asset_bytes. It then types the body with content_type_for, which uses the
 * signature first and the extension as a fallback. When the file served is an HTML page, it adds a
 * policy header that page_policy builds from the configured policy and the page's script hashes.
 */
#include "assets/serve.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "assets/assets.hpp"
#include "core/app_config.hpp"
#include "foundation/logging.hpp"
#include "foundation/utf8.hpp"

namespace kelno::assets {
namespace {

constexpr std::string_view kLogTarget = "kelno_lib::assets";
// The last candidate key, so any path the table lacks still gets the single page.
constexpr std::string_view kPage = "/index.html";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
            (lo = hex_value(text[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_page(std::string_view key) { return key.ends_with(".html"); }

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits on the same five blank characters the HTML reader uses; runs of blanks yield no empty
// words.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = text.find_first_not_of(" \t\n\r\f", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t\n\r\f", start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

bool starts_with(std::string_view body, std::size_t offset, std::string_view magic) {
    // The size test comes first, so a body shorter than offset plus the signature never matches.
    return body.size() >= offset + magic.size() && body.substr(offset, magic.size()) == magic;
}

using namespace std::string_view_literals;

// ISO base media files ("....ftyp<brand>"): the brand tells the format.
std::optional<std::string_view> iso_media_type(std::string_view b) {
    // Needs "ftyp" at offset 4 and a four-byte brand at offsets 8 to 11; an ftyp file with an
    // unlisted brand is taken as MP4.
    if (!starts_with(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
    std::string_view brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "mif1" ||
        brand == "msf1") {
        return "image/heif";
    }
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
    if (brand.starts_with("3g")) return "video/3gpp";
    return "video/mp4";
}

// The format of a body by its first bytes. HTML is deliberately absent: a
// page is typed by its path.
std::optional<std::string_view> sniff(std::string_view b) {
    struct Magic {
        std::size_t offset;
        std::string_view bytes;
        std::string_view type;
    };
    // Checked in order and the first match wins; the container checks below run before this table.
    static constexpr std::array kMagic = {
        // images
        Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
        Magic{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
        Magic{0, "GIF87a"sv, "image/gif"},
        Magic{0, "GIF89a"sv, "image/gif"},
        Magic{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
        Magic{0, "II*\x00"sv, "image/tiff"},
        Magic{0, "MM\x00*"sv, "image/tiff"},
        Magic{0, "\x00\x00\x00\x0CJXL \r\n\x87\n"sv, "image/jxl"},
        Magic{0, "\xFF\x0A"sv, "image/jxl"},
        Magic{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
        Magic{0, "BM"sv, "image/bmp"},
        // audio and video
        Magic{0, "ID3"sv, "audio/mpeg"},
        Magic{0, "\xFF\xFB"sv, "audio/mpeg"},
        Magic{0, "\xFF\xF3"sv, "audio/mpeg"},
        Magic{0, "\xFF\xF2"sv, "audio/mpeg"},
        Magic{0, "fLaC"sv, "audio/x-flac"},
        Magic{0, "OggS"sv, "audio/ogg"},
        Magic{0, "MThd"sv, "audio/midi"},
        Magic{0, "FLV\x01"sv, "video/x-flv"},
        Magic{0, "\x00\x00\x01\xBA"sv, "video/mpeg"},
        Magic{0, "\x00\x00\x01\xB3"sv, "video/mpeg"},
        // archives
        Magic{0, "PK\x03\x04"sv, "application/zip"},
        Magic{0, "PK\x05\x06"sv, "application/zip"},
        Magic{0, "PK\x07\x08"sv, "application/zip"},
        Magic{0, "\x1F\x8B\x08"sv, "application/gzip"},
        Magic{0, "BZh"sv, "application/x-bzip2"},
        Magic{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
        Magic{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
        Magic{0,
              "\xFD"
              "7zXZ\x00"sv,
              "application/x-xz"},
        Magic{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
        Magic{257, "ustar"sv, "application/x-tar"},
        // fonts
        Magic{0, "wOFF"sv, "font/woff"},
        Magic{0, "wOF2"sv, "font/woff2"},
        Magic{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
        Magic{0, "OTTO"sv, "font/otf"},
        // documents
        Magic{0, "%PDF"sv, "application/pdf"},
        Magic{0, "{\\rtf"sv, "application/rtf"},
        Magic{0, "%!"sv, "application/postscript"},
        Magic{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
        // executables
        Magic{0,
              "\x7F"
              "ELF"sv,
              "application/x-executable"},
        Magic{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
        Magic{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
        // text formats that are not HTML
        Magic{0, "<?xml "sv, "text/xml"},
        Magic{0, "#!"sv, "text/x-shellscript"},
    };
    // The form code at offset 8 names the format; an unlisted form falls through to the remaining
    // checks.
    if (starts_with(b, 0, "RIFF") && b.size() >= 12) {
        std::string_view form = b.substr(8, 4);
        if (form == "WEBP") return "image/webp";
        if (form == "WAVE") return "audio/x-wav";
        if (form == "AVI ") return "video/x-msvideo";
    }
    if (starts_with(b, 0, "FORM") && starts_with(b, 8, "AIFF")) return "audio/x-aiff";
    if (starts_with(b, 0, "\x1A\x45\xDF\xA3")) {
        // Only a "webm" mark within the first 64 bytes separates WebM from other Matroska files.
        return b.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
    }
    if (auto media = iso_media_type(b)) return media;
    for (const Magic& m : kMagic) {
        if (starts_with(b, m.offset, m.bytes)) return m.type;
    }
    return std::nullopt;
}

std::string_view type_by_extension(std::string_view path) {
    // The last dot anywhere in the path is used, so "a.b/file" yields the extension "b/file",
    // which matches nothing. No dot, or an unknown extension, gives "text/html". Extensions match
    // in any case: "APP.JS" is text/javascript.
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string_view ext = path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& [e, type] : kTypes) {
        if (equals_ci(ext, e)) return type;
    }
    return "text/html";
}

}  // namespace

AssetRequest asset_request(std::string_view url) {
    // Query and fragment go first, so a URL ending in "/app.js?v=2#x" names "/app.js".
    url = url.substr(0, url.find_first_of("?#"));
    const std::string_view origin = app_config::kOrigin;
    std::string_view raw;
    // The origin matches in any case but must be followed by "/" or the end, so a longer host
    // sharing its prefix is not taken for this origin; such a URL leaves raw empty and names the
    // root.
    if (url.size() >= origin.size() && equals_ci(url.substr(0, origin.size()), origin) &&
        (url.size() == origin.size() || url[origin.size()] == '/')) {
        raw = url.substr(origin.size());
    }
    // One trailing slash is dropped, so "/docs/" looks up "/docs" and then its fallbacks.
    if (raw.ends_with('/')) raw.remove_suffix(1);

    AssetRequest req;
    // Decoding happens before splitting, so an escaped "%2F" also separates parts.
    req.path = utf8::lossy(percent_decode(raw));
    // The empty check runs before the leading "/" is removed, so a raw path "//" ends up as an
    // empty path rather than "index.html".
    if (req.path.empty())
        req.path = "index.html";
    else if (req.path.front() == '/')
        req.path.erase(0, 1);

    std::string_view rest = req.path;
    // Rebuilds the key from the non-empty parts, each after one "/": "a//b\c" gives "/a/b/c".
    while (!rest.empty()) {
        std::size_t cut = rest.find_first_of("/\\");
        std::string_view part = rest.substr(0, cut);
        if (!part.empty()) {
            req.key += '/';
            req.key += part;
        }
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    // Only when every part was empty, as in the "//" case above.
    if (req.key.empty()) req.key = "/";
    return req;
}

std::string page_policy(std::string_view configured, std::span<const std::string> script_sources) {
    std::vector<Directive> directives;
    std::size_t pos = 0;
    // The <= lets the text after the last ";" (or all of it when there is none) form the final
    // segment; empty segments are dropped.
    while (pos <= configured.size()) {
        std::size_t cut = configured.find(';', pos);
        if (cut == std::string_view::npos) cut = configured.size();
        auto parts = words(configured.substr(pos, cut - pos));
        if (!parts.empty()) {
            // The first word is the directive name and the rest are its sources in order;
            // duplicate directives are all kept.
            Directive d{std::move(parts.front()), {}};
            d.sources.assign(std::make_move_iterator(parts.begin() + 1),
                             std::make_move_iterator(parts.end()));
            directives.push_back(std::move(d));
        }
        pos = cut + 1;
    }

    // With no sources the policy passes through unchanged apart from spacing, even when it lacks
    // script-src.
    if (!script_sources.empty()) {
        // Only the first script-src is extended; when none exists, one is appended after all the
        // others.
        auto it = std::find_if(directives.begin(), directives.end(),
                               [](const Directive& d) { return d.name == "script-src"; });
        if (it == directives.end()) {
            directives.push_back({"script-src", {}});
            it = directives.end() - 1;
        }
        // 'self' is added only when absent, and the hashes always follow it.
        if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
            it->sources.emplace_back("'self'");
        }
        it->sources.insert(it->sources.end(), script_sources.begin(), script_sources.end());
    }

    // Directives are rejoined with "; " and sources with single spaces: "default-src 'self'
    // ;img-src *" with the source "'sha256-X'" becomes "default-src 'self'; img-src *; script-src
    // 'self' 'sha256-X'".
    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::string content_type_for(std::string_view path, std::string_view body) {
    // SVG goes by suffix before sniffing because an SVG file may begin with an XML declaration,
    // which the signature table types as text/xml. The suffix test is case-sensitive, so ".SVG" is
    // sniffed.
    if (path.ends_with(".svg")) return std::string(type_by_extension(path));
    // A sniffed text/plain defers to the extension.
    if (auto sniffed = sniff(body); sniffed && *sniffed != "text/plain") return std::string(*sniffed);
    return std::string(type_by_extension(path));
}

AssetResponse serve_asset(std::string_view url) {
    const AssetRequest req = asset_request(url);
    // Candidates are tried in order: "/about" tries "/about", "/about.html", "/about/index.html"
    // and then "/index.html"; each miss is logged at debug level.
    const std::string candidates[] = {req.key, req.key + ".html", req.key + "/index.html",
                                      std::string(kPage)};
    std::optional<std::string> body;
    std::string found;
    for (const std::string& key : candidates) {
        body = asset_bytes(key);
        if (body) {
            found = key;
            break;
        }
        log::debug(kLogTarget, "asset not in the table", {{"key", key}});
    }

    AssetResponse res;
    const std::string origin(app_config::kOrigin);
    // Status 500 only when even the page is missing; the error text ends with the requested key.
    if (!body) {
        res.status = 500;
        res.content_type = "text/plain";
        res.body = "файл интерфейса не найден: " + req.key;
        res.headers = {{"Content-Type", res.content_type}, {"Access-Control-Allow-Origin", origin}};
        log::error(kLogTarget, "no asset answers the request", {{"url", url}, {"key", req.key}});
        return res;
    }

    res.status = 200;
    // Typed by the requested path, not by the key found: a route such as "app/settings" served
    // from "/index.html" has no dot and so gets "text/html".
    res.content_type = content_type_for(req.path, *body);
    res.body = std::move(*body);
    res.headers = {{"Content-Type", res.content_type}, {"Access-Control-Allow-Origin", origin}};
    // is_page looks at the key found, so a fallback to "/index.html" also gets the policy, with
    // that page's inline script hashes.
    if (is_page(found)) {
        const auto sources = asset_script_hashes(found);
        res.headers.emplace_back("Content-Security-Policy",
                                 page_policy(app_config::kContentSecurityPolicy, sources));
    }
    return res;
}

}  // namespace kelno::assets
