/*
 * Scans HTML with a small hand-written tokenizer to collect inline script bodies, and turns script
 * bytes into policy hash sources. inline_scripts walks from one "<" to the next and skips
 * comments. When it meets a script start tag, in any case, read_attributes finds the end of that
 * tag and any src attribute, and the body is the text up to the matching closing tag.
 */
#include "assets/html_scripts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace kelno::assets {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether `html` at `pos` starts with the lower-case `word`, in any case.
bool starts_with_ci(std::string_view html, std::size_t pos, std::string_view word) {
    // Checking the remaining length first keeps the loop inside the text; every caller passes a
    // pos no greater than html.size().
    if (html.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(html[pos + i]) != word[i]) return false;
    }
    return true;
}

// A tag name ends at a blank, "/" or ">" (or at the end of the text).
bool name_ends_at(std::string_view html, std::size_t pos) {
    return pos >= html.size() || is_space(html[pos]) || html[pos] == '/' || html[pos] == '>';
}

// Reads the attributes of the tag whose name ends at `pos`; answers the
// position just after its ">" and whether it has a src attribute.
std::size_t read_attributes(std::string_view html, std::size_t pos, bool& has_src) {
    has_src = false;
    while (pos < html.size()) {
        while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
        if (pos >= html.size()) break;
        if (html[pos] == '>') return pos + 1;
        std::size_t name_start = pos;
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
               html[pos] != '=') {
            ++pos;
        }
        if (pos == name_start)
            ++pos;  // a stray "=": step over it
        else if (pos - name_start == 3 && starts_with_ci(html, name_start, "src"))
            has_src = true;
        std::size_t after_name = pos;
        while (pos < html.size() && is_space(html[pos])) ++pos;
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && is_space(html[pos])) ++pos;
            // A quoted value runs to the same quote character, so a ">" inside quotes does not end
            // the tag; an unclosed quote swallows the rest of the text.
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                std::size_t close = html.find(html[pos], pos + 1);
                pos = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
            }
        } else {
            pos = after_name;
        }
    }
    // A start tag that never closes leaves an empty script body at the end of the text.
    return html.size();
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        if (html.compare(pos, 4, "<!--") == 0) {
            std::size_t end = html.find("-->", pos + 4);
            // An unterminated comment hides everything after it, so scanning stops.
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        // pos + 7 is just past "<script", so "<scripts" or "<scriptx" is not taken for a script
        // tag.
        if (!starts_with_ci(html, pos + 1, "script") || !name_ends_at(html, pos + 7)) {
            ++pos;
            continue;
        }
        bool has_src = false;
        std::size_t body = read_attributes(html, pos + 7, has_src);
        // The script's text runs to the first "</script" that ends a tag name.
        std::size_t end = body;
        while ((end = html.find("</", end)) != std::string_view::npos &&
               !(starts_with_ci(html, end + 2, "script") && name_ends_at(html, end + 8))) {
            // A "</" that is not a script closing tag, such as "</div>" inside a string literal,
            // is stepped over.
            end += 2;
        }
        if (end == std::string_view::npos) end = html.size();
        if (!has_src) scripts.emplace_back(html.substr(body, end - body));
        // Scanning resumes at the ">" of the closing tag; a closing tag without any later ">" ends
        // the scan.
        pos = end == html.size() ? end : html.find('>', end);
        if (pos == std::string_view::npos) break;
    }
    return scripts;
}

std::string script_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // 4 * ceil(32 / 3) + 1 = 45 bytes: 44 Base64 characters for the 32-byte digest plus the
    // terminator that EVP_EncodeBlock writes; n counts only the characters.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    std::string source = "'sha256-";
    source.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    source += '\'';
    return source;
}

}  // namespace kelno::assets
