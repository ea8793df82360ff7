#pragma once
// How the web process paints the pages. WebKit rasterizes with the GPU
// through GL by default; on a machine or session with no GPU (a virtual
// display, a server, a VM without a virtual GPU) Mesa emulates that GL in
// software. The pixels are the same as WebKit's processor painting, but the
// emulated GPU's surfaces and caches all sit in the web process's memory:
// about 45 MiB more for the start page and 70 MiB more for the workspace
// (`make bench-start` under Xvfb). There the pages are painted by the
// processor; a machine with a GPU keeps WebKit's default.
// No GTK here: the choice is made before WebKit starts.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelno::shell {

// The variable through which WebKit's helpers learn to paint without the
// GPU, and where GPU render nodes are found.
inline constexpr std::string_view kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr std::string_view kRenderNodeFolder = "/dev/dri";

// What the environment already says: the painting variable as set by the
// user (nullopt when unset), and Mesa's own switch to software GL
// (LIBGL_ALWAYS_SOFTWARE).
struct PaintingEnvironment {
    std::optional<std::string_view> cpu_painting;
    std::optional<std::string_view> software_gl;
};

// Whether the pages are to be painted by the processor: never when the user
// set the painting variable (their choice stands, whatever it says); else
// when GL is software anyway (LIBGL_ALWAYS_SOFTWARE set to anything but
// empty or "0"), or when `render_nodes` holds no GPU render node
// ("renderD<n>").
bool paint_without_gpu(const PaintingEnvironment& environment, const std::filesystem::path& render_nodes);

// Applies the choice for this machine to the environment that WebKit's
// helpers inherit, and answers whether it set the painting variable (then
// programs the shell opens for the user, such as the system browser, are
// started without it). Call it before any thread starts (it changes the
// environment) and before WebKit starts; a failure is a panic.
bool choose_page_painting();

}  // namespace kelno::shell
