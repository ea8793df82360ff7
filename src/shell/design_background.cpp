/*
 * Keeps a fixed table of design ids and their background colours, and looks colours and ids up in
 * it, either by a given id or from the JSON text of a design event's payload. Each lookup walks
 * the table and compares ids exactly.
 */
#include "shell/design_background.hpp"

#include <array>

#include "foundation/json.hpp"

namespace kelno::shell {
namespace {

// In the order the settings offer the designs.
constexpr std::array<DesignBackground, 5> kDesignBackgrounds{{
    {"dark", {0x0b, 0x0b, 0x0d}},
    {"light", {0xee, 0xed, 0xeb}},
    {"cyberpunk", {0x00, 0x00, 0x00}},
    {"systemshock", {0x04, 0x07, 0x05}},
    {"web20", {0xd4, 0xd0, 0xc8}},
}};

}  // namespace

std::span<const DesignBackground> design_backgrounds() { return kDesignBackgrounds; }

std::optional<Rgb> design_background(std::string_view design) {
    for (const DesignBackground& d : kDesignBackgrounds) {
        if (d.design == design) return d.background;
    }
    return std::nullopt;
}

std::optional<std::string_view> design_of_payload(std::string_view payload_json) {
    const Result<json::Node> payload = json::parse(payload_json);
    // Only a JSON string counts: the text "light" with its quotes matches, while a bare light does
    // not parse.
    if (!payload || payload->kind != json::Kind::String) return std::nullopt;
    // The table's own spelling, which outlives the payload.
    for (const DesignBackground& d : kDesignBackgrounds) {
        if (d.design == payload->str) return d.design;
    }
    return std::nullopt;
}

}  // namespace kelno::shell
