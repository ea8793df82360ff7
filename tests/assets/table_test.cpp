// The embedded table against the built frontend folder it was made from.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "assets/assets.hpp"
#include "assets/html_scripts.hpp"

namespace kelno::assets {
namespace {

namespace fs = std::filesystem;

// Every file of the built folder by its table key.
std::map<std::string, std::string> built_files() {
    // Reads every regular file under the folder named at build time byte for byte, keyed the way
    // the table keys them: a leading slash and forward slashes, so "assets/x.js" becomes
    // "/assets/x.js".
    std::map<std::string, std::string> files;
    const fs::path dist = KELNO_DIST_DIR;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files["/" + e.path().lexically_relative(dist).generic_string()] = bytes.str();
    }
    return files;
}

// The window size a brotli stream declares in its first bits (RFC 7932, 9.1).
int window_bits(std::span<const unsigned char> stream) {
    // Reads the first two bytes little-endian. A clear bit 0 means 16. Otherwise bits 1 to 3 give
    // 17 plus their value, and when those are zero bits 4 to 6 give 17 for zero or 8 plus their
    // value. A first byte of 0x0B has bit 0 set and bits 1 to 3 equal to 5, giving 22.
    unsigned bits = stream[0] | (stream.size() > 1 ? stream[1] << 8 : 0);
    if ((bits & 1) == 0) return 16;
    unsigned n = (bits >> 1) & 7;
    if (n != 0) return 17 + static_cast<int>(n);
    unsigned m = (bits >> 4) & 7;
    return m == 0 ? 17 : 8 + static_cast<int>(m);
}

TEST(AssetsTable, HoldsExactlyTheBuiltFiles) {
    const auto files = built_files();
    ASSERT_TRUE(files.contains("/index.html"));
    ASSERT_TRUE(files.contains("/favicon.png"));

    std::vector<std::string> keys;
    for (const AssetEntry& e : asset_entries()) {
        keys.emplace_back(e.key);
        SCOPED_TRACE(keys.back());
        auto it = files.find(keys.back());
        ASSERT_NE(it, files.end()) << "not in the built folder";
        // size holds the uncompressed length, checked against the file on disk before the stored
        // stream is decompressed.
        EXPECT_EQ(e.size, it->second.size());
        EXPECT_EQ(window_bits(e.stored), 22);
        auto bytes = asset_bytes(e.key);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(*bytes == it->second) << "decompresses to other bytes";
    }
    // Lookup is a binary search: the keys must be strictly ascending.
    EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end());
    // Each key was found in the folder and strictly ascending order rules out repeats, so equal
    // counts mean table and folder match one to one.
    EXPECT_EQ(keys.size(), files.size()) << "a built file is missing from the table";
}

TEST(AssetsTable, ScriptSourcesAreTheDigestsOfTheScripts) {
    // Collects the digest of each .js entry's decompressed bytes and sorts them, because the list
    // for non-page keys is compared in sorted order.
    std::vector<std::string> expected;
    for (const AssetEntry& e : asset_entries()) {
        if (e.key.ends_with(".js")) expected.push_back(script_source(*asset_bytes(e.key)));
    }
    ASSERT_FALSE(expected.empty());
    std::sort(expected.begin(), expected.end());
    // Anything but a page gets the files' list; the page also admits its one inline script.
    for (std::string_view key : {"/favicon.png", "/nothing-here"}) {
        EXPECT_EQ(asset_script_hashes(key), expected) << key;
    }
    const std::vector<std::string> inline_ones = inline_scripts(*asset_bytes("/index.html"));
    ASSERT_EQ(inline_ones.size(), 1u);
    // The inline script's digest is appended after the sort, so for the page it comes last rather
    // than in sorted place.
    expected.push_back(script_source(inline_ones.front()));
    EXPECT_EQ(asset_script_hashes("/index.html"), expected);
}

TEST(AssetsTable, KeysAreExactAndRooted) {
    EXPECT_TRUE(asset_bytes("/index.html"));
    // Lookup is exact: no case folding, no missing or doubled leading slash, no trailing slash,
    // and neither the root nor the empty key holds anything.
    for (std::string_view key :
         {"/Index.html", "index.html", "/index.html/", "//index.html", "/index.htm", "/", ""}) {
        EXPECT_FALSE(asset_bytes(key)) << key;
    }
}

TEST(AssetsTable, PageSkeleton) {
    const std::string page = *asset_bytes("/index.html");
    for (std::string_view part :
         {"<html lang=\"ru\" data-design=\"dark\" data-motion=\"on\">", "<meta charset=\"UTF-8\"",
          "<link rel=\"icon\" type=\"image/png\" href=\"/favicon.png\"",
          "content=\"width=device-width, initial-scale=1.0\"", "<title>Kelno</title>",
          "<script type=\"module\" crossorigin src=\"/assets/index-",
          "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-", "<div id=\"root\"></div>"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // The session check leaves before the page's code.
    const std::vector<std::string> scripts = inline_scripts(page);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts.front().find("invoke('auth_session'"), std::string::npos);
    EXPECT_LT(page.find("invoke('auth_session'"), page.find("<script type=\"module\""));

    // The icon: a 64 x 64 RGBA PNG with only the IHDR, IDAT and IEND chunks.
    const std::string png = *asset_bytes("/favicon.png");
    // 33 bytes cover the 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data and 4 CRC
    // bytes), so offsets 16 to 28 lie inside it.
    ASSERT_GT(png.size(), 33u);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads a big-endian 32-bit value, as PNG stores sizes and lengths; the casts to unsigned char
    // stop bytes above 0x7F from sign-extending.
    auto u32 = [&](std::size_t at) {
        return (unsigned(static_cast<unsigned char>(png[at])) << 24) |
               (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) |
               unsigned(static_cast<unsigned char>(png[at + 3]));
    };
    // Width and height follow the IHDR length and type fields, at offsets 16 and 20.
    EXPECT_EQ(u32(16), 64u);
    EXPECT_EQ(u32(20), 64u);
    EXPECT_EQ(png[24], 8);  // bits per channel
    EXPECT_EQ(png[25], 6);  // RGBA
    EXPECT_EQ(png[28], 0);  // not interlaced
    std::vector<std::string> chunks;
    // Each chunk spans 12 bytes plus its data length: length, type, data and CRC. The loop stops
    // once fewer than 8 bytes remain for a header, so trailing bytes add no chunk.
    for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + u32(at)) {
        chunks.push_back(png.substr(at + 4, 4));
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(AssetsHtml, InlineScriptsOfAPage) {
    struct Case {
        const char* html;
        std::vector<std::string> scripts;
    };
    // A script with a src attribute in any case, even without a value, is skipped, but data-src is
    // not src. Tag names match without regard to case, and a '>' inside a quoted attribute does
    // not end the tag. Only "</script" closes the body; commented-out scripts and the scripts and
    // noscript tags are ignored. An empty script yields an empty string and an unclosed one runs
    // to the end.
    const Case cases[] = {
        {"<script type=\"module\" crossorigin src=\"/a.js\"></script>", {}},
        {"<script>let a = 1;</script>", {"let a = 1;"}},
        {"<SCRIPT type=module>x()</Script >", {"x()"}},
        {"<script data-src=\"/a.js\">y()</script>", {"y()"}},
        {"<script src>z()</script>", {}},
        {"<script SRC='/a.js'></script><script>\n  b()\n</script>", {"\n  b()\n"}},
        {"<script title=\"a > b\" >c()</script>", {"c()"}},
        {"<script>if (a</b) d('</scripts>')</script>", {"if (a</b) d('</scripts>')"}},
        {"<!-- <script>old()</script> --><script>e()</script>", {"e()"}},
        {"<scripts>no</scripts><noscript>no</noscript>", {}},
        {"<script></script>", {""}},
        {"<script>unclosed()", {"unclosed()"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
    }
}

TEST(AssetsHtml, ScriptSourceIsBase64OfSha256) {
    // Each answer is a quoted CSP source: the sha256- prefix and the base64 digest, inside single
    // quotes.
    EXPECT_EQ(script_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_EQ(script_source("alert('Hello, world.');"),
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

}  // namespace
}  // namespace kelno::assets
