#pragma once
// The processor's core structure and the thread counts llama.cpp runs best
// with: one generation thread per performance core, and on processors that
// also have efficiency cores, every core for prompt processing.
//
// Read from the kernel:
//  - <proc>/cpuinfo: the logical processors (its "processor" entries; 1 when
//    it lists none) and the brand (the first "model name", trimmed);
//  - <sys>/devices/system/cpu/cpuN/topology/core_cpus_list (or, on older
//    kernels, thread_siblings_list): the logical processors sharing a core,
//    so the physical cores are the distinct lists (the logical count when
//    none can be read);
//  - the core classes: on hybrid Intel processors <sys>/devices/cpu_core/cpus
//    (performance cores) and <sys>/devices/cpu_atom/cpus (efficiency cores),
//    as CPU lists ("0-15,20"); elsewhere cpuN/cpu_capacity, where the cores
//    of the lowest capacity are the efficiency cores when some core has a
//    higher one. A processor whose cores are all alike has no efficiency
//    cores and counts every physical core as a performance core.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelno::engine {

struct CpuTopology {
    std::string model;                    // brand of the first logical processor; empty when unknown
    std::uint32_t physical_cores = 1;     // the logical count when unknown
    std::uint32_t logical_cores = 1;      // at least 1
    std::uint32_t performance_cores = 1;  // the physical count on a processor without efficiency cores
    std::uint32_t efficiency_cores = 0;
    std::uint32_t default_threads = 1;  // generation threads, 1 .. logical_cores
    std::uint32_t batch_threads = 1;    // prompt-processing threads, default_threads .. logical_cores

    bool operator==(const CpuTopology&) const = default;
};

// Where the detection looks; tests point both at fake trees.
struct CpuSources {
    std::filesystem::path sys_root = "/sys";
    std::filesystem::path proc_root = "/proc";
};

// Reads the topology as described above. Never fails: what cannot be read
// falls back as described. default_threads = min(performance cores, logical)
// (1 for none); batch_threads = min(performance + efficiency cores, logical),
// at least default_threads.
CpuTopology detect_cpu_topology(const CpuSources& sources);

// This machine's topology, detected by the first call and shared read-only
// afterwards (callers that arrive during the first detection wait for it).
const CpuTopology& cpu_topology_once();

// The thread arguments of a server launch for a model with launch settings:
// "-t" with `threads` (else default_threads), then "-tb" with `batch_threads`
// (else the topology's batch_threads) when `batch_threads` is set or the
// processor has efficiency cores.
std::vector<std::string> thread_arguments(const CpuTopology& topology, std::optional<std::uint32_t> threads,
                                          std::optional<std::uint32_t> batch_threads);

}  // namespace kelno::engine
