/*
 * Builds the table of downloadable llama.cpp offers from compiled-in constants and the machine's
 * GPU, and switches the account's active runtime. Each offer starts as an OfferSpec filled by
 * llama_build or rocm_build; a per-build function adds the name, size, notes and flags, and
 * make_offer then moves it into a RuntimeOffer with the fixed engine and CUDA fields.
 * runtime_offers picks the builds from the GPU vendor and, for ROCm, from the first family whose
 * marker occurs in the GPU name. set_active_runtime checks the id against a fresh runtime list
 * before storing it.
 */
#include "engine/runtime_offers.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "engine/detection.hpp"
#include "foundation/json.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace {

// Where the release archives are published.
constexpr std::string_view kReleaseHost = "https://github.com";
constexpr std::string_view kLlamaReleases = "/ggml-org/llama.cpp/releases/download/";
// This path already ends in its build tag, so rocm_build appends only the archive's file name
// after it.
constexpr std::string_view kRocmReleases = "/lemonade-sdk/llamacpp-rocm/releases/download/b1384";

// Each tag serves as the release folder in the address, in the archive's file and folder names,
// and as the offer's id suffix and version.
constexpr std::string_view kTestedBuild = "b11583";
constexpr std::string_view kNewerBuild = "b12600";

// The files of a llama.cpp release archive, inside its folder "llama-<build>".
constexpr std::array<std::string_view, 7> kCpuFiles{
    kServerProgram, "libllama.so",     "libllama-common.so", "libllama-server-impl.so",
    "libggml.so",   "libggml-base.so", "libggml-cpu-x64.so",
};
// Holds the Vulkan backend library in place of the CPU one; both lists include the server program,
// so it is always among the required files.
constexpr std::array<std::string_view, 7> kVulkanFiles{
    kServerProgram, "libggml-vulkan.so", "libllama.so", "libllama-common.so", "libllama-server-impl.so",
    "libggml.so",   "libggml-base.so",
};
// The files of a ROCm archive, at its top.
constexpr std::array<std::string_view, 5> kRocmFiles{
    kServerProgram, "libggml-hip.so", "libamdhip64.so", "libamd_comgr.so", "librocm_kpack.so",
};

// One AMD GPU family that the ROCm build is published for; the markers are lower-case substrings
// searched for in the lower-cased GPU name.
struct RocmFamily {
    std::string_view name;  // as the archive names it
    std::vector<std::string_view> markers;
    std::uint64_t size_mb;
};

// In the order they are tried; within a family, its markers in order.
const std::array<RocmFamily, 3>& rocm_families() {
    // A function-local static, built on first use. The order decides ties: rocm_family_for returns
    // the first family with a matching marker, so a name containing 7900 maps to gfx110X before
    // gfx120X is examined.
    static const std::array<RocmFamily, 3> families{{
        {"gfx110X", {"7900", "7800", "7700", "7600", "w7900", "w7800", "w7700"}, 514},
        {"gfx120X", {"9070", "9060", "9050", "r9700", "r9600"}, 662},
        {"gfx103X", {"6900", "6800", "6700", "6600", "w6800"}, 522},
    }};
    return families;
}

// "llama-<build>/<file>" for each file: the archive's own folder.
template <std::size_t N>
std::vector<std::string> in_release_folder(std::string_view build,
                                           const std::array<std::string_view, N>& files) {
    std::vector<std::string> out;
    // Example: build b11583 and file libggml.so give llama-b11583/libggml.so.
    for (auto file : files) out.push_back("llama-" + std::string(build) + "/" + std::string(file));
    return out;
}

// One row; the constant fields are set here.
struct OfferSpec {
    std::string id;
    std::string name;
    std::string backend;
    std::string version;
    std::string url;
    std::uint64_t size_mb = 0;
    std::string executable;
    std::vector<std::string> required_files;
    bool requires_vulkan = false;
    std::optional<std::string> requires_vendor;
    std::vector<std::string> notes;
    bool recommended = false;
    bool experimental = false;
};

// Takes the spec by value and moves each text member out. engine is fixed to llama.cpp and
// requires_cuda to false, and sha256 is left empty for every offer.
RuntimeOffer make_offer(OfferSpec s) {
    RuntimeOffer o;
    o.id = std::move(s.id);
    o.name = std::move(s.name);
    o.engine = "llama.cpp";
    o.backend = std::move(s.backend);
    o.version = std::move(s.version);
    o.url = std::move(s.url);
    o.size_mb = s.size_mb;
    o.executable = std::move(s.executable);
    o.required_files = std::move(s.required_files);
    o.requires_cuda = false;
    o.requires_vulkan = s.requires_vulkan;
    o.requires_vendor = std::move(s.requires_vendor);
    o.notes = std::move(s.notes);
    o.recommended = s.recommended;
    o.experimental = s.experimental;
    return o;
}

// A llama.cpp release build: "llama-<build>-bin-ubuntu[-vulkan]-x64.tar.gz".
OfferSpec llama_build(std::string_view build, bool vulkan) {
    OfferSpec s;
    const std::string b(build);
    s.backend = vulkan ? "vulkan" : "cpu";
    // Example: build b12600 with vulkan gives the id llama.cpp-vulkan-b12600 and an address ending
    // in /b12600/llama-b12600-bin-ubuntu-vulkan-x64.tar.gz; without vulkan the -vulkan part is
    // dropped from both.
    s.id = "llama.cpp-" + s.backend + "-" + b;
    s.version = b;
    s.url = std::string(kReleaseHost) + std::string(kLlamaReleases) + b + "/llama-" + b + "-bin-ubuntu-" +
            (vulkan ? "vulkan-" : "") + "x64.tar.gz";
    // The program lies inside the archive's own folder, so its relative path carries the
    // llama-<build> prefix; name, size, notes and flags are left to the callers.
    s.executable = "llama-" + b + "/" + std::string(kServerProgram);
    s.required_files = vulkan ? in_release_folder(build, kVulkanFiles) : in_release_folder(build, kCpuFiles);
    s.requires_vulkan = vulkan;
    return s;
}

RuntimeOffer cpu_tested() {
    OfferSpec s = llama_build(kTestedBuild, false);
    s.name = "llama.cpp CPU (b11583)";
    s.size_mb = 19;
    s.notes = {"Работает на любом x64-процессоре.",
               "Самый совместимый вариант: медленнее GPU, но запускается всегда."};
    return make_offer(std::move(s));
}

// runtime_offers passes recommended as true only for AMD and Intel GPUs.
RuntimeOffer vulkan_tested(bool recommended) {
    OfferSpec s = llama_build(kTestedBuild, true);
    s.name = "llama.cpp Vulkan (b11583)";
    s.size_mb = 31;
    s.notes = {"Работает на Radeon RX 6000/7000/9000, Intel Arc и NVIDIA.",
               "Нужен драйвер с Vulkan (Mesa RADV или ANV, либо драйвер NVIDIA) и загрузчик libvulkan.so.1."};
    s.recommended = recommended;
    return make_offer(std::move(s));
}

RuntimeOffer cpu_newer() {
    OfferSpec s = llama_build(kNewerBuild, false);
    s.name = "llama.cpp CPU (b12600, новее)";
    s.size_mb = 24;
    s.notes = {"Та же сборка, что в LM Studio 2.80.1.",
               "Экспериментально: на Kelno ещё не проверялась. Если что-то сломается — вернитесь на b11583."};
    s.experimental = true;
    return make_offer(std::move(s));
}

RuntimeOffer vulkan_newer() {
    OfferSpec s = llama_build(kNewerBuild, true);
    s.name = "llama.cpp Vulkan (b12600, новее)";
    s.size_mb = 37;
    s.notes = {"Новее проверенной b11583; исправления Vulkan и MoE.",
               "Экспериментально: сначала проверьте на своей карте."};
    s.experimental = true;
    return make_offer(std::move(s));
}

// The family name keeps its upper-case X in the display name and the address, and is lower-cased
// for the id and version. Example: gfx110X gives the id llama.cpp-rocm-gfx110x-b1384 and the
// version b1384-gfx110x.
RuntimeOffer rocm_build(const RocmFamily& family) {
    const std::string upper(family.name);
    const std::string lower = settings::lower_ascii(family.name);
    OfferSpec s;
    s.id = "llama.cpp-rocm-" + lower + "-b1384";
    s.name = "llama.cpp ROCm " + upper + " (b1384)";
    s.backend = "rocm";
    s.version = "b1384-" + lower;
    s.url = std::string(kReleaseHost) + std::string(kRocmReleases) + "/llama-b1384-ubuntu-rocm-" + upper +
            "-x64.tar.gz";
    s.size_mb = family.size_mb;
    // The ROCm archive holds its files at the top, so the executable and the required files carry
    // no folder prefix.
    s.executable = kServerProgram;
    s.required_files.assign(kRocmFiles.begin(), kRocmFiles.end());
    // Written into the manifest, where the list's vendor check marks the runtime incompatible on
    // any GPU other than AMD.
    s.requires_vendor = "amd";
    s.notes = {"Экспериментально: community-сборка Lemonade с ROCm внутри.",
               "Драйвер amdgpu из ядра Linux и доступ к /dev/kfd (группы render и video), ~1 ГБ на диске.",
               "Если не запустится — переключитесь обратно на Vulkan."};
    s.experimental = true;
    return make_offer(std::move(s));
}

// The ROCm family whose marker occurs first in the lower-cased GPU name.
const RocmFamily* rocm_family_for(std::string_view gpu_name) {
    // Lower-casing lets a marker such as w7900 match a name written W7900; a match anywhere in the
    // name counts.
    const std::string name = settings::lower_ascii(gpu_name);
    for (const auto& family : rocm_families()) {
        for (auto marker : family.markers) {
            if (name.find(marker) != std::string::npos) return &family;
        }
    }
    // A null result means no ROCm offer, for example on an AMD GPU whose name holds none of the
    // markers.
    return nullptr;
}

}  // namespace

// Example: an AMD GPU whose name contains 7800 gets CPU b11583, Vulkan b11583 (recommended), CPU
// b12600, Vulkan b12600 and the gfx110X ROCm build; a GPU of another known vendor other than Intel
// gets the first four with none recommended; an unknown vendor gets only the two CPU builds.
std::vector<RuntimeOffer> runtime_offers(const profile::Hardware& hw) {
    using profile::GpuVendor;
    const GpuVendor vendor = hw.gpu_vendor;
    std::vector<RuntimeOffer> out;
    out.push_back(cpu_tested());
    if (vendor != GpuVendor::unknown)
        out.push_back(vulkan_tested(vendor == GpuVendor::amd || vendor == GpuVendor::intel));
    out.push_back(cpu_newer());
    // The early return keeps the two CPU builds in table order and skips every GPU build.
    if (vendor == GpuVendor::unknown) return out;
    out.push_back(vulkan_newer());
    if (vendor == GpuVendor::amd) {
        if (const RocmFamily* family = rocm_family_for(hw.gpu_name)) out.push_back(rocm_build(*family));
    }
    return out;
}

std::string runtime_offers_json(std::span<const RuntimeOffer> offers) {
    json::Writer w;
    w.begin_array();
    for (const auto& o : offers) {
        w.begin_object();
        w.member("id", o.id);
        w.member("name", o.name);
        w.member("engine", o.engine);
        w.member("backend", o.backend);
        w.member("version", o.version);
        w.member("url", o.url);
        // Written even when empty, as an empty string.
        w.member("sha256", o.sha256);
        w.member("sizeMb", o.size_mb);
        w.member("executable", o.executable);
        w.member("requiredFiles", o.required_files);
        w.member("requiresCuda", o.requires_cuda);
        w.member("requiresVulkan", o.requires_vulkan);
        w.member("requiresVendor", o.requires_vendor);
        w.member("notes", o.notes);
        w.member("recommended", o.recommended);
        w.member("experimental", o.experimental);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

Result<std::vector<RuntimeEntry>> set_active_runtime(AppContext& app, AccountScope& scope,
                                                     const std::string& id) {
    // The list reads the settings first, so nobody signed in fails here.
    KELNO_ASSIGN_OR_RETURN(const std::vector<RuntimeEntry> rows, list_runtimes(app, scope));
    // The first row with the id is the one checked; the list is stable-sorted by id, so among
    // equal ids this is the one scanned first.
    const auto row = std::ranges::find(rows, id, &RuntimeEntry::id);
    if (row == rows.end()) return fail("runtime не найден: " + id);
    // installed and compatible are tested rather than the status alone. The legacy row passes when
    // detection found it and it needs no CUDA, and the error names the row's status, for example
    // corrupted or incompatible.
    if (!row->installed || !row->compatible)
        return fail("runtime недоступен: " + std::string(runtime_status_name(row->status)));
    // The setting is written only after both checks pass; the closure itself never fails, so any
    // error here comes from the settings store.
    KELNO_TRY(settings::update_settings(scope, [&id](settings::AppSettings& s) {
        s.active_runtime = id;
        return Status{};
    }));
    // A second list is built so the answer shows the new active flags; if it fails, the new
    // setting is already stored.
    return list_runtimes(app, scope);
}

}  // namespace kelno::engine
