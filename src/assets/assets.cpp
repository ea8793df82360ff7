/*
 * Looks keys up in the embedded asset table by binary search and decompresses each hit into a
 * fresh string. The file lookup and the per-page script list both go through find_sorted, so both
 * depend on the table keeping its entries and pages in ascending key order.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "assets/asset_table.hpp"
#include "foundation/logging.hpp"

namespace kelno::assets {
namespace {

constexpr std::string_view kLogTarget = "kelno_lib::assets";

template <class T, class Key>
const T* find_sorted(std::span<const T> items, std::string_view key, Key key_of) {
    // Needs items sorted ascending by key_of: it finds the first item not below key, then checks
    // for an exact match, so a missing key gives nullptr.
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [&](const T& item, std::string_view k) { return key_of(item) < k; });
    return it != items.end() && key_of(*it) == key ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> asset_bytes(std::string_view key) {
    const AssetEntry* entry = find_sorted(table::entries, key, [](const AssetEntry& e) { return e.key; });
    if (!entry) return std::nullopt;
    std::string out(entry->size, '\0');
    // decoded goes in as the buffer's capacity and comes back as the count of bytes written; a
    // count other than the recorded size counts as a failure.
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(entry->stored.size(), entry->stored.data(), &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) {
        log::error(kLogTarget, "embedded asset does not decompress",
                   {{"key", key}, {"decoded", decoded}, {"expected", entry->size}});
        return std::nullopt;
    }
    return out;
}

std::span<const AssetEntry> asset_entries() { return table::entries; }

std::vector<std::string> asset_script_hashes(std::string_view page_key) {
    std::vector<std::string> sources(table::script_sources.begin(), table::script_sources.end());
    const table::PageScripts* page =
        find_sorted(table::pages, page_key, [](const table::PageScripts& p) { return p.page; });
    if (page) sources.insert(sources.end(), page->sources.begin(), page->sources.end());
    return sources;
}

}  // namespace kelno::assets
