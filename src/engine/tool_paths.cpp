/*
 * Finds the llama.cpp tool root and the model files, either from an environment override or by a
 * fixed climb from the running executable's folder. default_llama_dir_candidates only builds the
 * list of paths, find_llama_dir checks the disk and ranks those paths, and llama_tool_path and
 * model_file_path check the name, then the file, and return a Result whose error shows the exact
 * path tried. library_path_with builds the library search path for a child process started from
 * the chosen root.
 */
#include "engine/tool_paths.hpp"

#include <system_error>
#include <vector>

#include "core/paths.hpp"
#include "net/env.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A folder that names the root itself has no parent to climb to.
bool has_parent(const fs::path& p) { return p.has_relative_path(); }

// An override variable that holds a value. An empty one counts as unset: it
// would name the current working folder.
std::optional<fs::path> override_from(const char* name) {
    auto value = net::env_text(name);
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
}

}  // namespace

// Example: for /opt/k/app this yields /opt/k/app/llama, /opt/k/app/bin, /opt/k/data/bin,
// /opt/k/bin, /opt/data/bin, /opt/bin, /data/bin, /bin; the climb stops once the ancestor is "/",
// which has no relative part.
std::vector<fs::path> default_llama_dir_candidates(const fs::path& dir) {
    std::vector<fs::path> out;
    if (dir.empty()) return out;
    out.push_back(dir / "llama");
    out.push_back(dir / "bin");
    // A program folder that is the root itself gets only its own two candidates.
    if (!has_parent(dir)) return out;
    fs::path ancestor = dir.parent_path();
    out.push_back(ancestor / "data" / "bin");
    out.push_back(ancestor / "bin");
    // The loop's has_parent test stops the climb early at the root, so there are at most 12
    // candidates and often fewer.
    for (int i = 0; i < 4 && has_parent(ancestor); ++i) {
        ancestor = ancestor.parent_path();
        out.push_back(ancestor / "data" / "bin");
        out.push_back(ancestor / "bin");
    }
    return out;
}

std::vector<fs::path> default_llama_dir_candidates() { return default_llama_dir_candidates(program_dir()); }

std::optional<fs::path> bin_dir_override() { return override_from("KELNO_BIN_DIR"); }

bool cuda_libraries_present(const fs::path& root) {
    for (auto lib : kCudaLibraries) {
        if (!regular_file(root / "cudart" / lib)) return false;
    }
    return true;
}

bool is_bare_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute() || !has_parent(exe)) return {};
    return exe.parent_path();
}

fs::path find_llama_dir(const std::optional<fs::path>& override_dir, const fs::path& program) {
    if (override_dir) return *override_dir;
    const auto list = default_llama_dir_candidates(program);
    // Points into `list`, which is const and outlives every use of the pointer, so the address
    // stays valid.
    const fs::path* first_with_server = nullptr;
    for (const auto& candidate : list) {
        if (!entry_exists(candidate / "llama" / "llama-server")) continue;
        if (first_with_server == nullptr) first_with_server = &candidate;
        // A root with both the server and the CUDA runtime wins outright; otherwise the first root
        // with the server is remembered as a fallback.
        if (cuda_libraries_present(candidate)) return candidate;
    }
    if (first_with_server) return *first_with_server;
    // With nothing found the first candidate is still returned, so a caller's error message shows
    // a real path rather than an empty one.
    return list.empty() ? fs::path() : list.front();
}

fs::path find_llama_dir(const std::optional<fs::path>& override_dir) {
    // The executable's link is read only when there is no override, because the override makes the
    // program folder irrelevant.
    return find_llama_dir(override_dir, override_dir ? fs::path() : program_dir());
}

Result<fs::path> llama_tool_path(std::string_view name) {
    // Checked before any disk access, so a name with "/" or ".." cannot reach outside the "llama"
    // folder.
    if (!is_bare_file_name(name)) return fail("недопустимое имя файла движка: " + std::string(name));
    const fs::path root = find_llama_dir(bin_dir_override());
    const fs::path path = root / "llama" / fs::path(std::string(name));
    // Without a known program folder there is nowhere to look: the path
    // would be relative to the working folder, which is never searched.
    if (!root.empty() && entry_exists(path)) return path;
    return fail("нет файла движка " + std::string(name) + ".\n  искали: " + path.string() +
                "\n  положи его через знакомство");
}

fs::path models_dir() {
    if (auto dir = override_from("KELNO_MODELS_DIR")) return *dir;
    return app_data_root() / "models";
}

Result<fs::path> model_file_path(std::string_view name) {
    if (!is_bare_file_name(name)) return fail("недопустимое имя файла модели: " + std::string(name));
    const fs::path dir = models_dir();
    const fs::path path = dir / fs::path(std::string(name));
    if (entry_exists(path)) return path;
    return fail("нет модели " + std::string(name) + ".\n  папка моделей: " + dir.string());
}

// Example: dir /x with LD_LIBRARY_PATH=/usr/lib gives "/x:/usr/lib"; putting `dir` first makes its
// libraries win over those of the same name later in the list.
std::string library_path_with(const fs::path& dir) {
    std::string out = dir.string();
    // An empty value adds nothing: an empty entry would mean the working folder.
    if (auto current = net::env_text("LD_LIBRARY_PATH"); current && !current->empty()) {
        out += ':';
        out += *current;
    }
    return out;
}

}  // namespace kelno::engine
