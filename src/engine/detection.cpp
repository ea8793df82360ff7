/*
 * Works out where the tools folder and its llama.cpp server should be, whether the CUDA runtime
 * there and the system's Vulkan loader are installed, and which backend to recommend, then renders
 * the result as JSON. Each overload without sources calls system_engine_sources and forwards, so
 * tests reach the same logic through the sourced overloads with fakes. detect_engine fills every
 * field by calling the probes in turn; server_program and cuda_runtime_present each resolve the
 * tools folder again through tools_dir rather than sharing one result.
 */
#include "engine/detection.hpp"

#include <system_error>

#include "engine/tool_paths.hpp"
#include "foundation/json.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

EngineSources system_engine_sources() {
    EngineSources sources;
    sources.bin_dir = bin_dir_override();
    // The program folder is looked up only without an override; with KELNO_BIN_DIR set it stays
    // empty and every later step uses bin_dir.
    if (!sources.bin_dir) sources.program_dir = program_dir();
    sources.libraries = system_library_search();
    return sources;
}

std::vector<fs::path> llama_dir_candidates(const EngineSources& sources) {
    // With an override, the searched list reported in the status holds exactly that one folder.
    if (sources.bin_dir) return {*sources.bin_dir};
    return default_llama_dir_candidates(sources.program_dir);
}

std::vector<fs::path> llama_dir_candidates() { return llama_dir_candidates(system_engine_sources()); }

fs::path tools_dir(const EngineSources& sources) {
    return find_llama_dir(sources.bin_dir, sources.program_dir);
}

std::optional<fs::path> server_program(const EngineSources& sources) {
    const fs::path root = tools_dir(sources);
    // An empty root would make the path relative to the working folder,
    // which is never searched.
    if (root.empty()) return std::nullopt;
    fs::path path = root / "llama" / kServerProgram;
    std::error_code ec;
    // The error_code overload turns a read failure into false instead of throwing, so an
    // unreadable folder reads as absent.
    if (!fs::exists(path, ec)) return std::nullopt;
    return path;
}

bool vulkan_loader_present(const LibrarySearch& search) { return library_installed(search, kVulkanLoader); }

bool vulkan_loader_present() { return vulkan_loader_present(system_library_search()); }

bool cuda_runtime_present(const EngineSources& sources) {
    const fs::path root = tools_dir(sources);
    // The empty check comes first so that no relative path is probed.
    return !root.empty() && cuda_libraries_present(root);
}

bool cuda_runtime_present() { return cuda_runtime_present(system_engine_sources()); }

std::string_view backend_name(Backend backend) {
    switch (backend) {
        case Backend::cuda: return "cuda";
        case Backend::vulkan: return "vulkan";
        // cpu and any value outside the enum share the final return.
        case Backend::cpu: break;
    }
    return "cpu";
}

Backend recommended_backend(profile::GpuVendor vendor, bool vulkan_present) {
    switch (vendor) {
        case profile::GpuVendor::nvidia: return Backend::cuda;
        case profile::GpuVendor::amd:
        case profile::GpuVendor::intel: return vulkan_present ? Backend::vulkan : Backend::cpu;
        case profile::GpuVendor::unknown: break;
    }
    return Backend::cpu;
}

EngineStatus detect_engine(const profile::Hardware& hw, const EngineSources& sources) {
    EngineStatus status;
    status.path = server_program(sources);
    status.found = status.path.has_value();
    status.gpu_name = hw.gpu_name;
    status.gpu_vendor = hw.gpu_vendor;
    status.vulkan_present = vulkan_loader_present(sources.libraries);
    status.recommended = recommended_backend(hw.gpu_vendor, status.vulkan_present);
    status.searched = llama_dir_candidates(sources);
    status.cuda_present = cuda_runtime_present(sources);
    // For example an NVIDIA GPU with no cudart libraries gets recommended cuda, cuda_present false
    // and cuda_needed true; an AMD or Intel GPU never needs CUDA.
    status.cuda_needed = hw.gpu_vendor == profile::GpuVendor::nvidia && !status.cuda_present;
    return status;
}

EngineStatus detect_engine(const profile::Hardware& hw) { return detect_engine(hw, system_engine_sources()); }

std::string engine_status_json(const EngineStatus& status) {
    json::Writer w;
    w.begin_object();
    w.member("found", status.found);
    w.key("path");
    if (status.path)
        w.value(status.path->string());
    else
        w.null();
    w.key("searched").begin_array();
    for (const auto& dir : status.searched) w.value(dir.string());
    w.end_array();
    w.member("cudaNeeded", status.cuda_needed);
    w.member("cudaPresent", status.cuda_present);
    w.member("gpuName", status.gpu_name);
    w.member("gpuVendor", profile::vendor_name(status.gpu_vendor));
    w.member("recommendedBackend", backend_name(status.recommended));
    w.member("vulkanPresent", status.vulkan_present);
    w.end_object();
    return w.take();
}

}  // namespace kelno::engine
