#include "shell/page_painting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::shell {
namespace {

// A render-node folder as a machine shows it: which entries it holds, or
// missing altogether.
struct NodeFolder {
    bool exists;
    std::vector<const char*> entries;
};

TEST(PagePainting, ProcessorPaintsOnlyWhereNoGpuCanDraw) {
    const NodeFolder missing{false, {}};
    const NodeFolder empty{true, {}};
    const NodeFolder display_only{true, {"card0", "by-path"}};
    const NodeFolder gpu{true, {"card0", "renderD128"}};
    const NodeFolder second_gpu{true, {"card1", "renderD129"}};
    struct Case {
        const char* what;
        std::optional<std::string_view> cpu_painting;
        std::optional<std::string_view> software_gl;
        NodeFolder nodes;
        bool processor;
    };
    const Case cases[] = {
        {"no node folder (a virtual display, a server)", {}, {}, missing, true},
        {"an empty node folder", {}, {}, empty, true},
        {"display nodes without a render node", {}, {}, display_only, true},
        {"a GPU's render node", {}, {}, gpu, false},
        {"a render node other than the first", {}, {}, second_gpu, false},
        {"Mesa told to draw in software", {}, "1", gpu, true},
        {"Mesa's software switch set to true", {}, "true", gpu, true},
        {"Mesa's software switch off", {}, "0", gpu, false},
        {"Mesa's software switch empty", {}, "", gpu, false},
        {"the user asked for processor painting", "1", {}, missing, false},
        {"the user asked for GPU painting", "0", "1", missing, false},
        {"the painting variable set but empty", "", {}, missing, false},
    };
    for (const Case& c : cases) {
        const std::filesystem::path root = test::make_temp_dir("kelno-dri");
        ASSERT_FALSE(root.empty());
        const std::filesystem::path folder = root / "dri";
        if (c.nodes.exists) std::filesystem::create_directory(folder);
        for (const char* entry : c.nodes.entries) test::write_file(folder / entry, "");
        EXPECT_EQ(paint_without_gpu({c.cpu_painting, c.software_gl}, folder), c.processor) << c.what;
        std::filesystem::remove_all(root);
    }
}

TEST(PagePainting, ChoiceReachesTheHelpersEnvironmentAndLeavesTheUsersAlone) {
    const std::string name(kCpuPaintingVariable);
    {
        // Software GL: the helpers are told to paint with the processor.
        test::ScopedEnv unset(name, nullptr);
        test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
        EXPECT_TRUE(choose_page_painting());
        const char* value = std::getenv(name.c_str());
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "1");
    }
    {
        // The user's own value stays, and is not counted as the program's.
        test::ScopedEnv users(name, "0");
        test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
        EXPECT_FALSE(choose_page_painting());
        EXPECT_STREQ(std::getenv(name.c_str()), "0");
    }
}

}  // namespace
}  // namespace kelno::shell
