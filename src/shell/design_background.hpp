#pragma once
// The colour behind each design's pages, known to the shell before any page
// paints: windows and views show it from their first frame, so no light
// frame flashes before a dark page. The colours are those of the designs'
// style sheets (--background); a test holds the two together.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelno::shell {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Rgb&) const = default;
};

struct DesignBackground {
    std::string_view design;  // the design's id, as the settings store it
    Rgb background;
};

// The design shown while nobody has chosen one.
inline constexpr std::string_view kDefaultDesign = "dark";

// The event through which a page tells every window the design it saved.
inline constexpr std::string_view kDesignEvent = "settings:design";

// Every design with its background colour.
std::span<const DesignBackground> design_backgrounds();

// The background of `design`; nullopt for a name that is no design.
std::optional<Rgb> design_background(std::string_view design);

// The design named by a "settings:design" payload (JSON text): only a JSON
// string that is one of the designs' ids counts; anything else is nullopt.
std::optional<std::string_view> design_of_payload(std::string_view payload_json);

}  // namespace kelno::shell
