#pragma once
// Engine detection: whether the llama.cpp server of the tools folder is
// there, whether the CUDA runtime libraries of that folder and the Vulkan
// loader of the system are installed, and which compute backend suits the
// machine's GPU. Every call looks again; nothing is kept, so several
// detections may run at once.
//
// A probe that cannot read the disk answers "absent"; detection never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ld_cache.hpp"
#include "profile/profile.hpp"

namespace kelno::engine {

// The server program inside the tools folder's "llama".
inline constexpr std::string_view kServerProgram = "llama-server";

// The Vulkan loader as the dynamic loader names it.
inline constexpr std::string_view kVulkanLoader = "libvulkan.so.1";

// Where detection looks; tests point every source at fakes.
struct EngineSources {
    std::optional<std::filesystem::path> bin_dir;  // names the tools folder outright
    std::filesystem::path program_dir;             // the default candidates lie below it
    LibrarySearch libraries;
};

// This process's sources: KELNO_BIN_DIR (bin_dir_override), the running
// program's folder and the system's library search.
EngineSources system_engine_sources();

// The folders searched for the tools folder: `bin_dir` alone when given,
// else the default candidates below `program_dir`.
std::vector<std::filesystem::path> llama_dir_candidates(const EngineSources& sources);
std::vector<std::filesystem::path> llama_dir_candidates();

// The tools folder (find_llama_dir over the same sources); empty when there
// is nowhere to look.
std::filesystem::path tools_dir(const EngineSources& sources);

// <tools folder>/llama/llama-server when an entry of any kind is there.
std::optional<std::filesystem::path> server_program(const EngineSources& sources);

// Whether the Vulkan loader is installed where the dynamic loader finds it.
bool vulkan_loader_present(const LibrarySearch& search);
bool vulkan_loader_present();

// Whether the tools folder's "cudart" holds all three CUDA runtime libraries.
bool cuda_runtime_present(const EngineSources& sources);
bool cuda_runtime_present();

enum class Backend : unsigned char { cuda, vulkan, cpu };

// "cuda", "vulkan", "cpu".
std::string_view backend_name(Backend backend);

// NVIDIA: CUDA (whether or not its libraries are installed); AMD and Intel:
// Vulkan when its loader is installed, else the CPU; an unknown vendor: the
// CPU, even with a Vulkan loader.
Backend recommended_backend(profile::GpuVendor vendor, bool vulkan_present);

struct EngineStatus {
    bool found = false;                           // the server program is there
    std::optional<std::filesystem::path> path;    // ... at this path
    std::vector<std::filesystem::path> searched;  // llama_dir_candidates
    bool cuda_needed = false;                     // an NVIDIA GPU without the CUDA libraries
    bool cuda_present = false;
    std::string gpu_name;
    profile::GpuVendor gpu_vendor = profile::GpuVendor::unknown;
    Backend recommended = Backend::cpu;
    bool vulkan_present = false;
};

// Detects the engine for the machine described by `hw` (its GPU name and
// vendor).
EngineStatus detect_engine(const profile::Hardware& hw, const EngineSources& sources);
EngineStatus detect_engine(const profile::Hardware& hw);

// The JSON of an EngineStatus, the answer of engine_status:
//   {"found", "path" (text or null), "searched" (texts), "cudaNeeded",
//    "cudaPresent", "gpuName", "gpuVendor", "recommendedBackend",
//    "vulkanPresent"}
// in this order; paths as text, invalid UTF-8 replaced by U+FFFD.
std::string engine_status_json(const EngineStatus& status);

}  // namespace kelno::engine
