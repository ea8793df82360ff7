/*
 * Asks the hub's model listing for GGUF repositories matching a query, and its metadata document
 * for the host names it serves from, and turns each answer into a small JSON array for the
 * download view. search_models trims the query, percent-encodes it with encode_search_query, reads
 * the listing through the SearchItem record and labels each id with model_family. download_hosts
 * merges three host lists into one sorted set. Both calls build a client from the HubAccess
 * settings and word transport failures with classify_download_error.
 */
#include "downloader/hub_search.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"

namespace kelno::downloader {
namespace {

// A failing search's body is cut to this many characters before it goes into the error text.
constexpr std::size_t kSearchErrorBodyChars = 160;

// One element of the hub's search answer.
struct SearchItem {
    std::string id;
    // Left empty when the hub omits the key; search_models then writes 0.
    std::optional<std::uint64_t> downloads;
};

// Built by the first call and kept in a function-local static, so every search reuses one record;
// "id" is required, so an element without it fails the whole read.
const json::Record<SearchItem>& search_item_record() {
    static const auto r = json::record<SearchItem>(
        "SearchItem", {
                          json::field("id", &SearchItem::id, json::required()),
                          json::field("downloads", &SearchItem::downloads, json::none_if_absent()),
                      });
    return r;
}

// Only these bytes pass through unencoded; "~" and every byte of a multibyte UTF-8 character are
// escaped.
bool kept_as_is(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::string encode_search_query(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, so "llama 3+" becomes "llama%203%2B".
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            out += ch;
        } else if (c == ' ') {
            out += "%20";
        } else {
            out += '%';
            // High nibble first, then low nibble: '+' (0x2B) gives "%2B".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Example: "org/Qwen2.5-7B-Instruct-GGUF" loses "org/" and then "-GGUF", and is cut at its second
// dash, which gives "Qwen2.5-7B".
std::string model_family(std::string_view repo) {
    std::string_view name = repo;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // The suffix check is case-sensitive, so a name ending in "-gguf" keeps it.
    if (name.ends_with("-GGUF")) name.remove_suffix(5);
    const auto first = name.find('-');
    if (first == std::string_view::npos) return std::string(name);
    const auto second = name.find('-', first + 1);
    // With no second dash, substr with npos keeps the whole name, so "phi-2" stays "phi-2".
    return std::string(name.substr(0, second));
}

Result<std::string> search_models(std::string_view query, const HubAccess& hub) {
    const std::string_view trimmed = utf8::trim(query);
    // The size is counted in bytes after trimming, so a single Cyrillic letter (two bytes) already
    // reaches the hub.
    if (trimmed.size() < 2) return std::string("[]");

    // The hub filters for GGUF, sorts by downloads in descending order and returns at most 12
    // items.
    const std::string url = net::hub_url(net::hub_endpoint(hub.settings),
                                         "api/models?search=" + encode_search_query(trimmed) +
                                             "&filter=gguf&sort=downloads&direction=-1&limit=12");
    KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, net::http_client(hub.settings));
    auto response = client.get(url);
    if (!response) return fail(classify_download_error(url, response.error()));
    const int status = response->head.status;
    if (status < 200 || status > 299) {
        return fail("поиск не удался: " + net::status_text(status) + ": " +
                    truncate_error_text(utf8::lossy(response->body), kSearchErrorBodyChars));
    }
    // The list is read as a whole: one malformed element fails the search instead of being
    // skipped.
    auto items = json::read_text(response->body, json::list(search_item_record()));
    if (!items) return fail("ответ поиска не разобран: " + items.error());

    json::Writer w;
    w.begin_array();
    for (const SearchItem& item : *items) {
        w.begin_object()
            .member("repo", item.id)
            .member("family", model_family(item.id))
            .member("downloads", item.downloads.value_or(0))
            .end_object();
    }
    w.end_array();
    return w.take();
}

Result<std::string> download_hosts(const HubAccess& hub) {
    const std::string url = net::hub_url(net::hub_endpoint(hub.settings), ".well-known/meta.json");
    KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, net::http_client(hub.settings));
    auto response = client.get(url);
    if (!response) return fail(classify_download_error(url, response.error()));
    // The body counts whatever the status: an error answer then names the
    // first missing key.
    auto document = json::parse(response->body);
    if (!document) return fail("не удалось разобрать " + url + ": " + document.error());

    std::vector<std::string> hosts;
    for (const std::string_view key : {"hubDomains", "lfsDomains", "cdnDomains"}) {
        // A document that is not an object, such as a bare array, is reported as missing
        // "hubDomains", the first key.
        const json::Node* list = document->kind == json::Kind::Object ? document->find(key) : nullptr;
        if (list == nullptr || list->kind != json::Kind::Array)
            return fail("в " + url + " нет поля " + std::string(key));
        for (const json::Node& host : list->items) {
            // Non-string entries in a list are skipped without error.
            if (host.kind == json::Kind::String) hosts.push_back(host.str);
        }
    }
    // Sorting before unique removes every duplicate, so a host named in both hubDomains and
    // cdnDomains appears once.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

    json::Writer w;
    w.begin_array();
    for (const std::string& host : hosts) w.value(host);
    w.end_array();
    return w.take();
}

}  // namespace kelno::downloader
