#pragma once
// The layout of the generated asset table (written at build time by
// tools/embed_assets); only assets.cpp reads it.

#include "assets/assets.hpp"

namespace kelno::assets::table {

struct PageScripts {
    std::string_view page;                      // a key of an HTML file
    std::span<const std::string_view> sources;  // its inline scripts' sources
};

extern const std::span<const AssetEntry> entries;               // ascending keys
extern const std::span<const std::string_view> script_sources;  // ascending
extern const std::span<const PageScripts> pages;                // ascending page keys

}  // namespace kelno::assets::table
