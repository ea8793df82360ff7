#pragma once
// The llama.cpp builds offered for download, and choosing the runtime that
// serves the chat model.
//
// The offers are a table compiled into the program: the Linux x86-64
// release archives of two llama.cpp builds, b11583 (the tested one, the same
// build as the legacy runtime) and b12600 (newer, experimental), each for the
// CPU and for Vulkan, and the ROCm build of the Lemonade community project for
// one of three AMD GPU families. The machine's GPU filters and marks the table;
// nothing is fetched to build it.
//
// A llama.cpp release archive unpacks into one folder "llama-<build>" that
// holds the server program and its shared libraries side by side; the
// programs find those libraries through their own run path ($ORIGIN). The
// ROCm archive holds the same files at its top, with the ROCm libraries
// beside them.
//
// The expected digests of the archives are not part of the table ("" in
// `sha256`): the install takes them from the release's own asset record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtimes.hpp"
#include "foundation/result.hpp"
#include "profile/profile.hpp"

namespace kelno {
class AccountScope;
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// One downloadable build. `id` to `requires_vulkan` are the manifest the
// install writes for it (engine/runtimes.hpp); `url` and `sha256` are what the
// install downloads and proves.
struct RuntimeOffer {
    std::string id;
    std::string name;
    std::string engine;   // always "llama.cpp"
    std::string backend;  // "cpu", "vulkan", "rocm"
    std::string version;  // build tag
    std::string url;      // HTTPS address of the archive
    std::string sha256;   // expected digest of the archive; "" when the release gives it
    std::uint64_t size_mb = 0;
    std::string executable;  // the server program, relative to the runtime folder
    std::vector<std::string> required_files;
    bool requires_cuda = false;  // always false in this table
    bool requires_vulkan = false;
    std::optional<std::string> requires_vendor;  // the only GPU vendor the build runs on
    std::vector<std::string> notes;              // remarks for the user
    bool recommended = false;                    // the suggested build for this machine's GPU
    bool experimental = false;

    bool operator==(const RuntimeOffer&) const = default;
};

// The offers for a machine with the GPU of `hw` (its vendor and name), in
// table order: the CPU build b11583; the Vulkan build b11583 unless the
// vendor is unknown (recommended on AMD and Intel); the CPU build b12600;
// then, unless the vendor is unknown, the Vulkan build b12600 and, on AMD,
// the ROCm build of the family the GPU's name points to (the first family
// whose marker occurs in the lower-cased name), when one does.
std::vector<RuntimeOffer> runtime_offers(const profile::Hardware& hw);

// The offers as a JSON array, each {"id", "name", "engine", "backend",
// "version", "url", "sha256", "sizeMb", "executable", "requiredFiles",
// "requiresCuda", "requiresVulkan", "requiresVendor" (text or null), "notes",
// "recommended", "experimental"} in this order.
std::string runtime_offers_json(std::span<const RuntimeOffer> offers);

// Makes `id` the account's active runtime and answers the runtime list as it
// is then. The first row of the list with that id must be installed and
// compatible. Errors, in order: the list's (the login error among them),
// "runtime не найден: <id>", "runtime недоступен: <status of that row>", the
// settings store's, and the second list's (the setting is stored by then).
Result<std::vector<RuntimeEntry>> set_active_runtime(AppContext& app, AccountScope& scope,
                                                     const std::string& id);

}  // namespace kelno::engine
