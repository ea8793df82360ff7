/*
 * Decides whether WebKit is to paint pages with the processor, and if so sets the painting
 * variable in the process environment before WebKit starts. The decision reads two environment
 * variables and looks for GPU render nodes in a folder.
 */
#include "shell/page_painting.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "foundation/panic.hpp"
#include "foundation/result.hpp"

namespace kelno::shell {
namespace {

bool has_render_node(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return false;  // no such folder: no GPU this process can use
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        // A name such as renderD128 counts; a folder holding only card0 does not.
        if (name.rfind("renderD", 0) == 0) return true;
    }
    return false;
}

std::optional<std::string_view> variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

bool paint_without_gpu(const PaintingEnvironment& environment, const std::filesystem::path& render_nodes) {
    if (environment.cpu_painting) return false;
    // LIBGL_ALWAYS_SOFTWARE=1 decides at once; an empty value or "0" falls through to the render
    // node check.
    if (environment.software_gl && !environment.software_gl->empty() && *environment.software_gl != "0") {
        return true;
    }
    return !has_render_node(render_nodes);
}

bool choose_page_painting() {
    const PaintingEnvironment environment{variable(kCpuPaintingVariable), variable("LIBGL_ALWAYS_SOFTWARE")};
    if (!paint_without_gpu(environment, kRenderNodeFolder)) return false;
    // The last argument, 0, keeps any value already set. Only an unset variable reaches this line,
    // because a set one makes paint_without_gpu answer false.
    if (::setenv(std::string(kCpuPaintingVariable).c_str(), "1", 0) != 0) {
        panic(with_os_error("не удалось задать переменную окружения: ", errno));
    }
    return true;
}

}  // namespace kelno::shell
