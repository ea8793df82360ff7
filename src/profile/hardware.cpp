/*
 * Measures the machine for the profile: the graphics adapter and its memory, the RAM, the logical
 * processors and the CPU brand, reading only the paths and the program named in HardwareSources.
 * detect_hardware calls detect_graphics, which asks from_drm for the DRM cards and falls back to
 * nvidia-smi alone. A flag passed by reference between those two keeps nvidia-smi from running
 * more than once per measurement. from_drm reads each card's PCI ids from sysfs, names the card
 * through the pci.ids list or its raw ids, and picks the card with the most memory of its own.
 * RAM, cores and brand come from the /proc texts through proc_field and parse_number, with sysconf
 * and CPUID as fallbacks.
 */
#include "profile/hardware.hpp"

#include <fcntl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "foundation/file_io.hpp"
#include "foundation/logging.hpp"
#include "foundation/utf8.hpp"
#include "platform/pipe_reader.hpp"
#include "platform/process_runner.hpp"

namespace kelno::profile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kelno_lib::profile";

// Trimmed of Unicode white space; invalid UTF-8 becomes U+FFFD first.
std::string trimmed(std::string_view s) { return std::string(utf8::trim(utf8::lossy(s))); }

// Strips only ASCII space, tab, LF and CR, working on the view without a copy, unlike trimmed().
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be the number: " 0x10de\n" in base 16 gives 0x10DE, while "12kB", an
// empty text or a value out of T's range gives none; from_chars accepts no "+", and no "-" for
// unsigned T.
template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
    s = trim_ascii(s);
    // The prefix is dropped only for base 16, because from_chars does not accept it.
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Requiring end to reach the last byte makes trailing text fail instead of yielding the
    // leading digits.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The value of the first line "key<blanks>: value" of a /proc text.
std::optional<std::string_view> proc_field(std::string_view text, std::string_view key) {
    // Example: key "processor" matches "processor\t: 3" and returns " 3" untrimmed, as a view into
    // text; "processors: 3" is passed over because only blanks may stand between the key and the
    // colon.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // When no newline is left this is the last line, and the empty text ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.starts_with(key)) continue;
        std::string_view rest = line.substr(key.size());
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || !trim_ascii(rest.substr(0, colon)).empty()) continue;
        return rest.substr(colon + 1);
    }
    return std::nullopt;
}

// ---- nvidia-smi ---------------------------------------------------------------

std::optional<SmiGpu> query_nvidia_smi(const HardwareSources& sources) {
    auto output = run_nvidia_smi(sources, "--query-gpu=name,memory.total");
    if (!output) return std::nullopt;
    return parse_nvidia_smi(*output);
}

// ---- DRM devices ----------------------------------------------------------------

struct PciName {
    std::string vendor;  // the list's vendor name, empty when not listed
    std::string device;  // the list's device name, empty when not listed
};

// Looks the device up in the first readable PCI id list. Lines of the list:
// "vvvv  Vendor name", then "\tdddd  Device name" under it; "#" comments; the
// class section ("C ...") ends the device part.
PciName pci_name(const std::vector<fs::path>& lists, std::uint32_t vendor, std::uint32_t device) {
    PciName out;
    for (const auto& path : lists) {
        std::ifstream in(path);
        if (!in) continue;
        char vhex[5], dhex[5];
        // Ids are masked to 16 bits and written as four lowercase hex digits plus NUL; for example
        // vendor 0x1002 gives "1002".
        std::snprintf(vhex, sizeof vhex, "%04x", vendor & 0xFFFF);
        std::snprintf(dhex, sizeof dhex, "%04x", device & 0xFFFF);
        std::string line;
        bool in_vendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line.starts_with("C ")) break;
            // A line without a leading tab is a vendor line; reaching the next vendor after the
            // matched one means the device is not listed.
            if (line[0] != '\t') {
                if (in_vendor) break;
                // The name is everything after the id, trimmed, so its leading blanks go.
                if (line.size() > 6 && line.compare(0, 4, vhex) == 0 && line[4] == ' ') {
                    in_vendor = true;
                    out.vendor = trimmed(std::string_view(line).substr(4));
                }
                continue;
            }
            // line[1] != '\t' passes over lines indented by two tabs, so only device lines
            // directly under the vendor can match.
            if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, dhex) == 0 &&
                line[5] == ' ') {
                out.device = trimmed(std::string_view(line).substr(5));
                break;
            }
        }
        // Only the first list that opens is searched; a miss there leaves empty names, and later
        // lists are not tried.
        return out;
    }
    return out;
}

GpuVendor vendor_of(std::uint32_t id) {
    switch (id) {
        case 0x10DE: return GpuVendor::nvidia;
        case 0x1002: return GpuVendor::amd;
        case 0x8086: return GpuVendor::intel;
        default: return GpuVendor::unknown;
    }
}

std::string adapter_name(const HardwareSources& sources, std::uint32_t vendor, std::uint32_t device) {
    const PciName listed = pci_name(sources.pci_ids, vendor, device);
    std::string maker;
    // The three known vendors get a fixed short maker name; any other vendor takes the list's
    // vendor name, which may be empty.
    switch (vendor_of(vendor)) {
        case GpuVendor::nvidia: maker = "NVIDIA"; break;
        case GpuVendor::amd: maker = "AMD"; break;
        case GpuVendor::intel: maker = "Intel"; break;
        case GpuVendor::unknown: maker = listed.vendor; break;
    }
    std::string model = listed.device;
    // Example: vendor 0x1002, device 0x73bf with no list entry gives "AMD [1002:73bf]"; an unknown
    // vendor with no entry gives the bracketed ids alone.
    if (model.empty()) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "[%04x:%04x]", vendor & 0xFFFF, device & 0xFFFF);
        model = ids;
    }
    return maker.empty() ? model : maker + " " + model;
}

struct Adapter {
    std::string name;
    GpuVendor vendor = GpuVendor::unknown;
    std::uint64_t vram_mb = 0;  // 0: no memory of its own
    bool from_smi = false;
};

// The DRM cards "card<N>" (not their connectors "card<N>-HDMI-A-1") in
// numeric order.
std::vector<fs::path> drm_cards(const fs::path& sys_root) {
    std::vector<std::pair<unsigned long, fs::path>> found;
    std::error_code ec;
    // An error opening or stepping the folder ends the scan with what was found so far; without a
    // drm folder the list is empty.
    for (fs::directory_iterator it(sys_root / "class" / "drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("card") || name.size() == 4) continue;
        const auto n = parse_number<unsigned long>(std::string_view(name).substr(4), 10);
        // Names with anything but digits after "card" are dropped, so "card0-HDMI-A-1" is skipped.
        if (!n || name.find_first_not_of("0123456789", 4) != std::string::npos) continue;
        found.emplace_back(*n, it->path());
    }
    // Sorting by the parsed number puts card10 after card2, which plain text order would not do.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

struct GraphicsFacts {
    std::string name{kNoGpuName};
    GpuVendor vendor = GpuVendor::unknown;
    std::uint64_t vram_mb = 0;
    bool is_discrete = false;
    bool hybrid = false;
    DetectionSource source = DetectionSource::unavailable;
};

// Step 1: the DRM cards. `smi_asked` tells whether nvidia-smi was run.
std::optional<GraphicsFacts> from_drm(const HardwareSources& sources, bool& smi_asked) {
    std::vector<Adapter> adapters;
    for (const auto& card : drm_cards(sources.sys_root)) {
        const fs::path dev = card / "device";
        const auto vendor_text = read_small_file(dev / "vendor", 64);
        const auto vendor_id = vendor_text ? parse_number<std::uint32_t>(*vendor_text, 16) : std::nullopt;
        if (!vendor_id) continue;  // no PCI device behind it: a software output
        const auto device_text = read_small_file(dev / "device", 64);
        const std::uint32_t device_id =
            (device_text ? parse_number<std::uint32_t>(*device_text, 16) : std::nullopt).value_or(0);

        Adapter a;
        a.vendor = vendor_of(*vendor_id);
        if (a.vendor == GpuVendor::nvidia) {
            // Only the first NVIDIA card is matched to nvidia-smi's first line.
            if (smi_asked) continue;
            // The flag is set before the query runs, so a failed query still keeps detect_graphics
            // from asking a second time, and later NVIDIA cards are skipped either way.
            smi_asked = true;
            auto smi = query_nvidia_smi(sources);
            // An NVIDIA card that nvidia-smi does not answer for is dropped, not kept as a card
            // without memory.
            if (!smi) continue;
            a.name = std::move(smi->name);
            a.vram_mb = smi->vram_mb;
            a.from_smi = true;
        } else {
            a.name = adapter_name(sources, *vendor_id, device_id);
            if (auto bytes = read_small_file(dev / "mem_info_vram_total", 64)) {
                // Bytes are turned into MiB, rounded down: 17163091968 gives 16368. An unparsable
                // value gives 0, which counts as no memory of its own.
                a.vram_mb = parse_number<std::uint64_t>(*bytes, 10).value_or(0) / 1048576;
            }
        }
        adapters.push_back(std::move(a));
    }

    const Adapter* chosen = nullptr;
    const Adapter* first_shared = nullptr;  // the first card without memory of its own
    for (const auto& a : adapters) {
        if (a.vram_mb > 0) {
            // The strict ">" keeps the earlier card on a tie; cards with 0, 8192 and 8192 MiB
            // choose the second card, with the first as first_shared.
            if (chosen == nullptr || a.vram_mb > chosen->vram_mb) chosen = &a;
        } else if (first_shared == nullptr) {
            first_shared = &a;
        }
    }
    GraphicsFacts g;
    if (chosen != nullptr) {
        g.name = chosen->name;
        g.vendor = chosen->vendor;
        g.vram_mb = chosen->vram_mb;
        g.is_discrete = true;
        // Only a card without memory of its own sets hybrid; two cards that both have memory do
        // not.
        g.hybrid = first_shared != nullptr;
        g.source = chosen->from_smi ? DetectionSource::nvidia_smi : DetectionSource::sysfs;
        return g;
    }
    // With no card that has memory of its own, the first shared card is reported with 0 MiB and
    // not discrete.
    if (first_shared != nullptr) {
        g.name = first_shared->name;
        g.vendor = first_shared->vendor;
        g.source = DetectionSource::sysfs;
        return g;
    }
    // None when there are no DRM cards, only software outputs, or only NVIDIA cards that
    // nvidia-smi did not answer for.
    return std::nullopt;
}

GraphicsFacts detect_graphics(const HardwareSources& sources) {
    bool smi_asked = false;
    if (auto g = from_drm(sources, smi_asked)) return std::move(*g);
    // nvidia-smi alone is tried only when from_drm did not run it, for example when there is no
    // NVIDIA DRM card; hybrid then stays false.
    if (!smi_asked) {
        if (auto smi = query_nvidia_smi(sources)) {
            GraphicsFacts g;
            g.name = std::move(smi->name);
            g.vendor = GpuVendor::nvidia;
            g.vram_mb = smi->vram_mb;
            g.is_discrete = true;
            g.source = DetectionSource::nvidia_smi;
            return g;
        }
    }
    // Defaults: kNoGpuName, unknown vendor, no memory, not discrete, source unavailable.
    return GraphicsFacts{};
}

// ---- Processor and memory --------------------------------------------------------

std::string cpuid_brand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[4] = {};
    // The brand is left empty when the CPU does not report the extended leaves up to 0x80000004.
    if (__get_cpuid(0x80000000, &regs[0], &regs[1], &regs[2], &regs[3]) == 0 || regs[0] < 0x80000004)
        return {};
    char raw[48];
    for (unsigned i = 0; i < 3; ++i) {
        // Each of the three leaves fills 16 bytes of the 48, from EAX, EBX, ECX and EDX in that
        // order.
        __get_cpuid(0x80000002 + i, &regs[0], &regs[1], &regs[2], &regs[3]);
        std::memcpy(raw + 16 * i, regs, 16);
    }
    return std::string(raw, sizeof raw);
#else
    return {};
#endif
}

// Trimmed, trailing NULs dropped, trimmed again.
std::string clean_brand(std::string_view raw) {
    // Trimming again after the NULs are dropped removes blanks that stood before them.
    std::string s = trimmed(raw);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return trimmed(s);
}

}  // namespace

// Example: "GPU A, 10240\r\n" gives the name "GPU A" and 10240 MiB. Only the first line counts, so
// further GPUs are ignored.
std::optional<SmiGpu> parse_nvidia_smi(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string text = trimmed(line);
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    std::string_view number = utf8::trim(std::string_view(text).substr(comma + 1));
    if (number.starts_with('+')) number.remove_prefix(1);
    // "10240 MiB" or "N/A" after the comma is refused, since only digits may follow the optional
    // "+".
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto vram = parse_number<std::uint64_t>(number, 10);
    // A size of 0 is refused too, so the card then counts as not answered.
    if (!vram || *vram == 0) return std::nullopt;
    return SmiGpu{std::string(utf8::trim(std::string_view(text).substr(0, comma))), *vram};
}

std::optional<std::string> run_nvidia_smi(const HardwareSources& sources, std::string_view query) {
    platform::ProcessSpec spec;
    spec.program = sources.nvidia_smi;
    spec.args = {std::string(query), "--format=csv,noheader,nounits"};
    RunOptions options;
    options.job.use_cgroups = false;  // a process group is all a short query needs
    // The job's limits are for confined children; this tool gets the widest.
    const platform::JobLimits limits{32768, 100, 128};
    auto run = run_captured(std::move(spec), sources.nvidia_smi_timeout, limits, options);
    if (!run) {
        // A start failure is logged only at debug level, while a timeout is a warning.
        log::debug(kLogTarget, "nvidia-smi не запустился", {{"error", run.error()}});
        return std::nullopt;
    }
    if (run->timed_out) {
        log::warn(kLogTarget, "nvidia-smi не ответил вовремя и остановлен",
                  {{"timeout_ms", static_cast<std::int64_t>(sources.nvidia_smi_timeout.count())}});
        return std::nullopt;
    }
    // A nonzero exit is not logged, and its output is discarded.
    if (run->exit_code != 0) return std::nullopt;
    return std::move(run->stdout_text);
}

// Example: "MemTotal:       16318480 kB" gives 16318480 / 1024 = 15936 MiB, rounded down; the "kB"
// suffix is optional.
std::optional<std::uint64_t> meminfo_mib(std::string_view meminfo, std::string_view key) {
    const auto value = proc_field(meminfo, key);
    if (!value) return std::nullopt;
    std::string_view kb = trim_ascii(*value);
    if (kb.ends_with("kB")) kb = trim_ascii(kb.substr(0, kb.size() - 2));
    const auto n = parse_number<std::uint64_t>(kb, 10);
    if (!n) return std::nullopt;
    return *n / 1024;
}

Hardware detect_hardware(const HardwareSources& sources) {
    Hardware hw;
    GraphicsFacts g = detect_graphics(sources);
    hw.gpu_name = std::move(g.name);
    hw.gpu_vendor = g.vendor;
    hw.vram_mb = g.vram_mb;
    hw.is_discrete = g.is_discrete;
    hw.hybrid = g.hybrid;
    hw.source = g.source;

    if (auto meminfo = read_small_file(sources.proc_root / "meminfo")) {
        // A missing or malformed MemTotal line gives 0.
        hw.ram_mb = meminfo_mib(*meminfo, "MemTotal").value_or(0);
    }

    std::uint64_t cores = 0;
    // Read with a 16 MiB cap, since cpuinfo holds one block per logical processor.
    if (auto cpuinfo = read_small_file(sources.proc_root / "cpuinfo", 16 << 20)) {
        std::string_view rest = *cpuinfo;
        while (auto v = proc_field(rest, "processor")) {
            ++cores;
            // rest moves to the start of the matched value, so the next search begins after that
            // "processor" line and each entry counts once.
            rest = rest.substr(static_cast<std::size_t>(v->data() - rest.data()));
        }
        // When cpuinfo is readable but has no "model name", the brand stays empty and CPUID is not
        // tried.
        if (auto brand = proc_field(*cpuinfo, "model name")) hw.cpu_brand = clean_brand(*brand);
    } else {
        hw.cpu_brand = clean_brand(cpuid_brand());
    }
    // Falls back to the online count when no "processor" entry was found or cpuinfo could not be
    // read; a sysconf error leaves 0.
    if (cores == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cores = online > 0 ? static_cast<std::uint64_t>(online) : 0;
    }
    // Clamped to 65535 to fit the 16-bit field.
    hw.logical_cores = static_cast<std::uint16_t>(std::min<std::uint64_t>(cores, 65535));

    // Computed last, from the final vram_mb and is_discrete.
    hw.vram_usable_mb = usable_vram_mb(hw.vram_mb, hw.is_discrete);
    return hw;
}

}  // namespace kelno::profile
