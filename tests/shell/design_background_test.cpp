#include "shell/design_background.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelno::shell {
namespace {

// "#rgb" or "#rrggbb" as a colour; nullopt for anything else.
std::optional<Rgb> hex_colour(std::string text) {
    if (text.size() == 4 && text[0] == '#')
        text = {'#', text[1], text[1], text[2], text[2], text[3], text[3]};
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    if (text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) return std::nullopt;
    const auto byte = [&](std::size_t at) {
        return static_cast<std::uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16));
    };
    return Rgb{byte(1), byte(3), byte(5)};
}

// The first "--background:" of a design's style sheet: the design's own
// palette, which every sheet declares before anything that refers to it.
std::string declared_background(const std::filesystem::path& sheet) {
    std::ifstream in(sheet);
    std::stringstream text;
    text << in.rdbuf();
    const std::string css = text.str();
    const std::string key = "--background:";
    const std::size_t at = css.find(key);
    if (at == std::string::npos) return {};
    const std::size_t end = css.find(';', at);
    std::string value = css.substr(at + key.size(), end - at - key.size());
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
}

TEST(DesignBackground, TableMatchesTheDesignsStyleSheets) {
    // Every sheet is named after its design's id.
    std::map<std::string, std::string> sheets;
    for (const auto& entry : std::filesystem::directory_iterator(KELNO_DESIGN_SHEETS_DIR)) {
        if (entry.path().extension() == ".css") {
            sheets[entry.path().stem().string()] = declared_background(entry.path());
        }
    }
    ASSERT_FALSE(sheets.empty()) << "no style sheets in " << KELNO_DESIGN_SHEETS_DIR;

    std::map<std::string, Rgb> table;
    for (const DesignBackground& d : design_backgrounds()) table[std::string(d.design)] = d.background;

    for (const auto& [design, declared] : sheets) {
        SCOPED_TRACE(design);
        const std::optional<Rgb> colour = hex_colour(declared);
        ASSERT_TRUE(colour.has_value()) << "--background is not a hex colour: '" << declared << "'";
        ASSERT_TRUE(table.contains(design)) << "the shell has no background for this design";
        EXPECT_EQ(table[design], *colour) << "the sheet declares " << declared;
        EXPECT_EQ(design_background(design), colour);
    }
    for (const auto& [design, colour] : table) {
        EXPECT_TRUE(sheets.contains(design)) << design << " has no style sheet";
    }
    EXPECT_TRUE(design_background(kDefaultDesign).has_value());
}

TEST(DesignBackground, OnlyAKnownDesignIdInThePayloadCounts) {
    struct Case {
        const char* payload;
        std::optional<std::string_view> design;
    };
    const Case cases[] = {
        {R"("light")", "light"},
        {R"( "systemshock" )", "systemshock"},
        {R"("web20")", "web20"},
        // Not a design, or not exactly one.
        {R"("Light")", std::nullopt},
        {R"("light ")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("dark\u0000")", std::nullopt},
        {R"j("red; background: url(x)")j", std::nullopt},
        // Not a string.
        {"null", std::nullopt},
        {R"(["dark"])", std::nullopt},
        {R"({"design":"dark"})", std::nullopt},
        {"1", std::nullopt},
        // Not JSON.
        {"light", std::nullopt},
        {R"("dark)", std::nullopt},
        {R"("dark" "light")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(design_of_payload(c.payload), c.design) << c.payload;
    }
    EXPECT_EQ(design_background("nothing"), std::nullopt);
}

}  // namespace
}  // namespace kelno::shell
