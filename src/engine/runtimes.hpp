#pragma once
// Installed llama.cpp runtimes and the runtime list.
//
// A runtime is one build of the llama.cpp server. Managed runtimes are
// downloaded into the shared runtimes folder <data root>/data/runtimes, each
// in a folder exactly three levels down (engine/backend/version) holding its
// files, its shared libraries beside the server program, and manifest.json.
// The legacy runtime is the build of the tools folder (llama/llama-server);
// it has no manifest and a fixed row.
//
// The list is the one source for everything that deals with runtimes (the
// runtime_list command, choosing the active runtime, install, check, reveal,
// and the model start). It is rebuilt from the disk, the settings and the
// hardware on every call; nothing is cached and no lock is taken, so lists
// built at the same time are independent.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detection.hpp"
#include "foundation/result.hpp"
#include "profile/profile.hpp"

namespace kelno {
class AccountScope;
class AppContext;
}  // namespace kelno

namespace kelno::json {
class Writer;
template <class T>
class Record;
}  // namespace kelno::json

namespace kelno::engine {

// The build tag of the tools folder's server and the legacy row's id.
inline constexpr std::string_view kLegacyBuild = "b11583";
inline constexpr std::string_view kLegacyRuntimeId = "llama-cpp-legacy-b11583";

// The file that describes a managed runtime inside its folder.
inline constexpr std::string_view kManifestFile = "manifest.json";

// The content of a runtime's manifest.json (the install writes the keys in
// this order).
struct RuntimeManifest {
    std::string id;       // the settings name the active runtime by it
    std::string name;     // display name
    std::string engine;   // "llama.cpp"
    std::string backend;  // "cpu", "vulkan", "rocm"
    std::string version;  // build tag, "b11583"
    // The server program relative to the runtime folder ("llama-server");
    // none: no server program is known.
    std::optional<std::string> executable;
    // Files relative to the runtime folder that must exist.
    std::vector<std::string> required_files;
    bool requires_cuda = false;  // needs the CUDA libraries of the tools folder
    // Comma-separated GPU vendor names ("nvidia", "amd", "intel",
    // "unknown"); none: any vendor.
    std::optional<std::string> requires_vendor;
    bool requires_vulkan = false;  // needs the Vulkan loader

    bool operator==(const RuntimeManifest&) const = default;
};

// Reads manifest.json text. "id", "name", "engine", "backend" and "version"
// are required strings; "executable" and "requires_vendor" are strings or
// null; "required_files" an array of strings; "requires_cuda" and
// "requires_vulkan" booleans; other keys are ignored. A repeated key, a value
// of another type or text that is not one JSON object fails with the JSON
// reader's message (with its position).
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);

// The reading table of the manifest, also for a manifest given as a command
// argument.
const json::Record<RuntimeManifest>& runtime_manifest_record();

// The manifest as manifest.json text, keys in the table's order (none as
// null); parse_runtime_manifest reads it back unchanged.
std::string runtime_manifest_json(const RuntimeManifest& manifest);

enum class RuntimeStatus : unsigned char { installed, active, corrupted, incompatible, missing };

// "installed", "active", "corrupted", "incompatible", "missing".
std::string_view runtime_status_name(RuntimeStatus status);

// One row of the runtime list.
struct RuntimeEntry {
    std::string id;
    std::string name;
    std::string engine;
    std::string backend;
    std::string version;
    std::filesystem::path path;                       // the runtime's folder (the tools folder for legacy)
    std::optional<std::filesystem::path> executable;  // full path of the server program
    bool installed = false;                           // every file the runtime needs is present
    bool active = false;                              // the runtime chosen in the settings
    bool compatible = false;                          // runs on this machine and is not damaged
    RuntimeStatus status = RuntimeStatus::missing;
    std::vector<std::string> notes;  // reasons and remarks, in a fixed order
    bool managed = false;            // from the runtimes folder (false: the legacy runtime)

    bool operator==(const RuntimeEntry&) const = default;
};

// Whether the model start may launch the row: installed, compatible and with
// a known server program (`executable`, run in `path`).
bool launchable(const RuntimeEntry& entry);

// <data_root>/data/runtimes; creates nothing.
std::filesystem::path runtimes_dir(const std::filesystem::path& data_root);
// The same under app_data_root(): the folder shared by all accounts.
std::filesystem::path runtimes_dir();

// What the list looks at; tests point every part at fakes.
struct RuntimeSources {
    std::filesystem::path runtimes_dir;  // the managed runtimes
    EngineSources engine;                // tools folder, CUDA libraries, Vulkan loader
    profile::Hardware hardware;          // the GPU vendor for "requires_vendor" and CUDA need
};

// The rows of the managed runtimes, in folder enumeration order. A third-level
// folder without a manifest.json file gives no row; one whose manifest cannot
// be read or is refused gives the invalid row ("invalid-<folder>", status
// corrupted, the message as its one note). A manifest is refused when its
// executable is absolute, holds "..", names the folder itself or resolves
// (through links) outside the runtime folder. Never fails.
std::vector<RuntimeEntry> scan_runtimes(const std::optional<std::string>& active_id,
                                        const RuntimeSources& sources);

// The legacy row for the detection `status` of the tools folder `tools`
// (its `found`, `path` and `cuda_needed` are read).
RuntimeEntry legacy_runtime(const std::optional<std::string>& active_id, const EngineStatus& status,
                            const std::filesystem::path& tools);

// The managed rows and the legacy row, sorted by id in byte order (stable:
// equal ids keep scan order). Never fails.
std::vector<RuntimeEntry> list_runtimes(const std::optional<std::string>& active_id,
                                        const RuntimeSources& sources);

// The list for the account of `scope`: its setting active_runtime, the
// machine as measured now (stored as the account's profile), KELNO_BIN_DIR or
// the program's own folders, and the shared runtimes folder. Fails only
// with the settings' error ("требуется вход в Kelno" once signed out).
Result<std::vector<RuntimeEntry>> list_runtimes(AppContext& app, AccountScope& scope);

// One row as JSON: {"id", "name", "engine", "backend", "version", "path",
// "executable" (text or null), "installed", "active", "compatible",
// "status", "notes", "managed"} in this order; paths as text, invalid UTF-8
// replaced by U+FFFD.
void write_runtime_entry(json::Writer& w, const RuntimeEntry& entry);
// The rows as a JSON array: the answer of runtime_list.
std::string runtime_list_json(std::span<const RuntimeEntry> entries);

}  // namespace kelno::engine
