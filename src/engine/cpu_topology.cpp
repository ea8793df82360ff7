/*
 * Builds a CpuTopology from kernel text files under a proc root and a sys root, falling back at
 * each step instead of failing. read_cpuinfo counts logical processors and reads the brand, and
 * read_cpus collects each CPU's core sibling list and capacity. The core classes come from
 * hybrid_classes or, when that yields nothing, from capacity_classes; both group processors into
 * cores through core_of, so SMT siblings count once. detect_cpu_topology turns the counts into
 * thread numbers, cpu_topology_once keeps this machine's result, and thread_arguments turns it
 * into server flags.
 */
#include "engine/cpu_topology.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "foundation/file_io.hpp"
#include "foundation/utf8.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;

// The largest CPU range taken from a list ("0-4095").
constexpr std::uint32_t kMaxRange = 65536;

// Trims first and then demands that the whole rest be consumed: " 12\n" gives 12, while "12a", ""
// and "-1" (for an unsigned T) give nothing.
template <class T>
std::optional<T> parse_number(std::string_view s) {
    s = utf8::trim(s);
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A kernel CPU list: "0-15,20,22-23". Ranges that do not read are passed over.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view range = text.substr(0, comma);
        // Example: "0-3,8" yields the range "0-3" and then "8"; a trailing comma leaves an empty
        // range, which fails to parse and is skipped.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t dash = range.find('-');
        const auto first = parse_number<std::uint32_t>(range.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : parse_number<std::uint32_t>(range.substr(dash + 1));
        // Unreadable bounds, reversed ranges and spans of 65536 or more are skipped, so "5-2" and
        // "0-70000" add nothing.
        if (!first || !last || *last < *first || *last - *first >= kMaxRange) continue;
        // The loop ends by testing for equality, not cpu <= last, so a range that ends at the
        // uint32 maximum cannot wrap around forever.
        for (std::uint32_t cpu = *first;; ++cpu) {
            out.push_back(cpu);
            if (cpu == *last) break;
        }
    }
    return out;
}

struct CpuInfo {
    std::uint32_t logical = 0;
    std::string model;
};

// The "processor" entries and the first "model name" of /proc/cpuinfo.
CpuInfo read_cpuinfo(const fs::path& proc_root) {
    CpuInfo info;
    // An unreadable cpuinfo leaves logical at 0, which detect_cpu_topology raises to 1.
    const auto text = read_small_file(proc_root / "cpuinfo");
    if (!text) return info;
    bool have_model = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const std::size_t colon = line.find(':');
        // Lines without a colon, such as the blank lines between processor blocks, are skipped.
        if (colon == std::string_view::npos) continue;
        const std::string_view key = utf8::trim(line.substr(0, colon));
        if (key == "processor") {
            ++info.logical;
        } else if (key == "model name" && !have_model) {
            info.model = std::string(utf8::trim(utf8::lossy(line.substr(colon + 1))));
            have_model = true;
        }
    }
    return info;
}

struct LogicalCpu {
    std::optional<std::string> core;  // the CPUs sharing its core, as the kernel lists them
    std::optional<std::uint64_t> capacity;
};

// The logical processors the kernel shows under devices/system/cpu, by number.
std::map<std::uint32_t, LogicalCpu> read_cpus(const fs::path& sys_root) {
    std::map<std::uint32_t, LogicalCpu> cpus;
    const fs::path dir = sys_root / "devices" / "system" / "cpu";
    std::error_code ec;
    // An iteration error ends the scan quietly and keeps the CPUs read so far; a missing directory
    // gives an empty map.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("cpu")) continue;
        const std::string_view digits = std::string_view(name).substr(3);
        // Only "cpu" followed by digits counts, so entries like "cpufreq" and "cpuidle" are
        // skipped.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const auto index = parse_number<std::uint32_t>(digits);
        if (!index) continue;
        LogicalCpu cpu;
        // core_cpus_list is tried first, and thread_siblings_list is used when the first is
        // missing or blank.
        for (const char* file : {"core_cpus_list", "thread_siblings_list"}) {
            if (auto list = read_small_file(it->path() / "topology" / file)) {
                const std::string_view trimmed = utf8::trim(*list);
                if (!trimmed.empty()) {
                    // The trimmed list text itself identifies the core: processors that report the
                    // same string share a core.
                    cpu.core = std::string(trimmed);
                    break;
                }
            }
        }
        if (auto capacity = read_small_file(it->path() / "cpu_capacity"))
            cpu.capacity = parse_number<std::uint64_t>(*capacity);
        cpus.emplace(*index, std::move(cpu));
    }
    return cpus;
}

// The core a logical processor belongs to; one of its own when unknown.
std::string core_of(const std::map<std::uint32_t, LogicalCpu>& cpus, std::uint32_t index) {
    // The fallback key "cpuN" makes an unknown processor a core of its own, which merges with no
    // other.
    if (auto it = cpus.find(index); it != cpus.end() && it->second.core) return *it->second.core;
    return "cpu" + std::to_string(index);
}

struct CoreClasses {
    std::uint32_t high = 0;  // cores of a higher class
    std::uint32_t low = 0;   // cores of the lowest class
};

// Hybrid Intel: the kernel's cpu_core and cpu_atom PMU devices list the
// performance and the efficiency cores' processors.
std::optional<CoreClasses> hybrid_classes(const fs::path& sys_root,
                                          const std::map<std::uint32_t, LogicalCpu>& cpus) {
    // Without cpu_core/cpus the machine is not treated as hybrid, and the caller falls back to
    // capacities.
    const auto core_list = read_small_file(sys_root / "devices" / "cpu_core" / "cpus");
    if (!core_list) return std::nullopt;
    std::set<std::string> high;
    for (auto cpu : parse_cpu_list(*core_list)) high.insert(core_of(cpus, cpu));
    if (high.empty()) return std::nullopt;
    std::set<std::string> low;
    if (const auto atom_list = read_small_file(sys_root / "devices" / "cpu_atom" / "cpus")) {
        for (auto cpu : parse_cpu_list(*atom_list)) {
            // A core already counted as a performance core is not counted again as an efficiency
            // core.
            if (std::string core = core_of(cpus, cpu); !high.contains(core)) low.insert(std::move(core));
        }
    }
    // Example: cpu_core/cpus "0-15" with SMT pairs and cpu_atom/cpus "16-23" with one processor
    // per core give 8 high and 8 low.
    return CoreClasses{static_cast<std::uint32_t>(high.size()), static_cast<std::uint32_t>(low.size())};
}

// Elsewhere (Arm big.LITTLE and the like): a core's capacity is the highest of
// its processors'; the cores of the lowest capacity form the lowest class.
CoreClasses capacity_classes(const std::map<std::uint32_t, LogicalCpu>& cpus) {
    std::map<std::string, std::uint64_t> cores;
    for (const auto& [index, cpu] : cpus) {
        if (!cpu.capacity) continue;
        auto& capacity = cores[core_of(cpus, index)];
        // operator[] starts each core at 0, so the max keeps the highest capacity among its
        // processors.
        capacity = std::max(capacity, *cpu.capacity);
    }
    CoreClasses classes;
    if (cores.empty()) return classes;
    const auto lowest = std::min_element(cores.begin(), cores.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->second;
    // Example: core capacities 1024, 1024, 512 and 512 give 2 high and 2 low; when all are equal,
    // high stays 0 and the caller treats the cores as uniform.
    for (const auto& [core, capacity] : cores) {
        if (capacity > lowest)
            ++classes.high;
        else
            ++classes.low;
    }
    return classes;
}

}  // namespace

CpuTopology detect_cpu_topology(const CpuSources& sources) {
    CpuTopology t;
    CpuInfo info = read_cpuinfo(sources.proc_root);
    t.logical_cores = std::max<std::uint32_t>(info.logical, 1);
    t.model = std::move(info.model);

    const auto cpus = read_cpus(sources.sys_root);
    std::set<std::string> physical;
    for (const auto& [index, cpu] : cpus) {
        if (cpu.core) physical.insert(*cpu.core);
    }
    // Example: 8 logical processors in SMT pairs give 4 distinct lists, so 4 physical cores.
    t.physical_cores = physical.empty() ? t.logical_cores : static_cast<std::uint32_t>(physical.size());

    auto classes = hybrid_classes(sources.sys_root, cpus);
    if (!classes) classes = capacity_classes(cpus);
    // When high is 0, the cores are alike or their classes are unknown, so every physical core
    // counts as a performance core.
    if (classes->high > 0) {
        t.performance_cores = classes->high;
        t.efficiency_cores = classes->low;
    } else {
        t.performance_cores = t.physical_cores;
        t.efficiency_cores = 0;
    }

    // Example: 6 performance cores, 8 efficiency cores and 20 logical processors give 6 generation
    // threads and min(14, 20) = 14 batch threads.
    t.default_threads = t.performance_cores == 0 ? 1 : std::min(t.performance_cores, t.logical_cores);
    t.batch_threads =
        std::max(std::min(t.performance_cores + t.efficiency_cores, t.logical_cores), t.default_threads);
    return t;
}

const CpuTopology& cpu_topology_once() {
    // A function-local static is initialised once; later changes to the machine are not seen.
    static const CpuTopology topology = detect_cpu_topology(CpuSources{});
    return topology;
}

std::vector<std::string> thread_arguments(const CpuTopology& topology, std::optional<std::uint32_t> threads,
                                          std::optional<std::uint32_t> batch_threads) {
    std::vector<std::string> args{"-t", std::to_string(threads.value_or(topology.default_threads))};
    // On a uniform processor the detected batch_threads equals default_threads, so "-tb" is added
    // only when it changes something or is asked for.
    if (batch_threads || topology.efficiency_cores > 0) {
        args.emplace_back("-tb");
        args.push_back(std::to_string(batch_threads.value_or(topology.batch_threads)));
    }
    return args;
}

}  // namespace kelno::engine
