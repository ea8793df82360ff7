#pragma once
// The built frontend, compiled into the program as a read-only table of
// brotli-compressed files keyed by their path under the output folder
// ("/index.html", "/assets/index-<hash>.js", "/favicon.png", ...). Nothing of
// the frontend is read from the disk at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::assets {

struct AssetEntry {
    std::string_view key;                   // "/" + path relative to the output folder
    std::span<const unsigned char> stored;  // one brotli stream (22-bit window)
    std::size_t size;                       // bytes of the file once decompressed
};

// The file under exactly `key` (case included, rooted with "/"), decompressed
// anew on every call; nothing when the table has no such key.
std::optional<std::string> asset_bytes(std::string_view key);

// Every entry with its stored bytes, in table order (ascending keys).
std::span<const AssetEntry> asset_entries();

// The script sources that the policy of the page `page_key` admits: one
// "'sha256-...'" source per script file of the table (ascending), followed by
// those of the page's own inline scripts.
std::vector<std::string> asset_script_hashes(std::string_view page_key);

}  // namespace kelno::assets
