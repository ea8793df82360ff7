// The processor's core structure from fake /proc and /sys trees, and the
// thread arguments it gives a server launch.

#include "engine/cpu_topology.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// One logical processor of a fake machine: the CPU list of its core as
// topology/core_cpus_list holds it, and its cpu_capacity.
struct FakeCpu {
    // The text written to topology/core_cpus_list; nullopt writes no such file, as on a machine
    // without topology data.
    std::optional<std::string> core;
    // The value written to cpu_capacity; nullopt leaves the file out, as on machines that report
    // no capacities.
    std::optional<int> capacity;
};

// One whole fake machine; write_machine turns it into files under a root folder.
struct FakeCpuTree {
    // The count of "processor" blocks written may differ from cpus.size(), which the
    // small-container case uses.
    int listed = 0;  // "processor" entries of /proc/cpuinfo; -1: no cpuinfo
    std::vector<FakeCpu> cpus;
    // An empty string still writes the file, as an empty list, unlike nullopt, which writes none.
    std::optional<std::string> core_pmu = std::nullopt;  // devices/cpu_core/cpus
    std::optional<std::string> atom_pmu = std::nullopt;  // devices/cpu_atom/cpus
};

// Writes the sys and proc trees that detect_cpu_topology reads through CpuSources.
void write_machine(const fs::path& root, const FakeCpuTree& m) {
    fs::create_directories(root / "sys/devices/system/cpu/cpufreq");
    write_file(root / "sys/devices/system/cpu/online", "0-" + std::to_string(m.cpus.size()) + "\n");
    // A negative `listed` writes no cpuinfo, which the "nothing readable" case needs.
    if (m.listed >= 0) {
        std::string cpuinfo;
        for (int i = 0; i < m.listed; ++i) {
            // Every block carries its own model name with spaces around it; the expected "Test CPU
            // 0" shows that the first one is taken, trimmed.
            cpuinfo += "processor\t: " + std::to_string(i) +
                       "\nvendor_id\t: GenuineIntel\nmodel name\t:  Test CPU " + std::to_string(i) +
                       " \nflags\t\t: fpu vme\n\n";
        }
        write_file(root / "proc/cpuinfo", cpuinfo);
    }
    for (std::size_t i = 0; i < m.cpus.size(); ++i) {
        const fs::path dir = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(i));
        // A cpuN folder is made even when both optional files are left out.
        fs::create_directories(dir);
        if (m.cpus[i].core) write_file(dir / "topology/core_cpus_list", *m.cpus[i].core + "\n");
        if (m.cpus[i].capacity) write_file(dir / "cpu_capacity", std::to_string(*m.cpus[i].capacity) + "\n");
    }
    // The two PMU lists give a hybrid machine's performance and efficiency processors.
    if (m.core_pmu) write_file(root / "sys/devices/cpu_core/cpus", *m.core_pmu + "\n");
    if (m.atom_pmu) write_file(root / "sys/devices/cpu_atom/cpus", *m.atom_pmu + "\n");
}

// `cores` cores of `threads` logical processors each, numbered from `first`
// core-wise ("0-1", "2-3", ...), with the given capacity.
std::vector<FakeCpu> cores(int count, int threads, int first = 0,
                           std::optional<int> capacity = std::nullopt) {
    // Worked example: cores(8, 2) gives 16 entries, two each of "0-1", "2-3" ... "14-15"; cores(4,
    // 1, 16) gives "16", "17", "18", "19".
    std::vector<FakeCpu> out;
    for (int c = 0; c < count; ++c) {
        const int lo = first + c * threads;
        const std::string list =
            threads == 1 ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(lo + threads - 1);
        for (int t = 0; t < threads; ++t) out.push_back({list, capacity});
    }
    return out;
}

// Takes the left list by value so it can be extended and returned without touching the caller's
// copy.
std::vector<FakeCpu> operator+(std::vector<FakeCpu> a, const std::vector<FakeCpu>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class CpuTopologyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.open("kelno-engine-cpu")); }

    CpuTopology detect(const FakeCpuTree& m) {
        // Each call writes a fresh numbered root, so no case can read files left by an earlier
        // one.
        const fs::path root = dir_.dir() / std::to_string(runs_++);
        write_machine(root, m);
        return detect_cpu_topology(CpuSources{root / "sys", root / "proc"});
    }

private:
    test::TempAppdata dir_;
    int runs_ = 0;
};

// Arguments follow the field order of CpuTopology's aggregate initialiser: model, physical,
// logical, performance, efficiency, default threads, batch threads.
CpuTopology topology(std::string model, std::uint32_t physical, std::uint32_t logical,
                     std::uint32_t performance, std::uint32_t efficiency, std::uint32_t threads,
                     std::uint32_t batch) {
    return {std::move(model), physical, logical, performance, efficiency, threads, batch};
}

TEST_F(CpuTopologyTest, CoresThreadsAndBatchThreads) {
    struct Case {
        const char* name;
        FakeCpuTree machine;
        CpuTopology expected;
    };
    // 8 two-thread cores on CPUs 0-15 plus 4 single-thread cores on 16-19, with the PMU lists
    // naming the same split: 12 physical, 20 logical.
    const FakeCpuTree hybrid{20, cores(8, 2) + cores(4, 1, 16), "0-15", "16-19"};
    FakeCpuTree hybrid_in_small_container = hybrid;
    // Six listed processors against 20 in sysfs; the expected row keeps 12 physical cores but
    // holds logical, threads and batch to 6.
    hybrid_in_small_container.listed = 6;
    // In these rows the default thread count equals the performance cores and the batch count
    // equals the physical cores, each held to the logical count; with nothing readable every count
    // falls to 1 and the model is empty.
    const Case cases[] = {
        {"hybrid Intel, 8 performance and 4 efficiency cores, 20 logical", hybrid,
         topology("Test CPU 0", 12, 20, 8, 4, 8, 12)},
        {"uniform, 8 cores of 2 threads",
         {16, cores(8, 2, 0, 1024)},
         topology("Test CPU 0", 8, 16, 8, 0, 8, 8)},
        {"uniform without capacities", {16, cores(8, 2)}, topology("Test CPU 0", 8, 16, 8, 0, 8, 8)},
        {"Arm big.LITTLE by capacity",
         {8, cores(4, 1, 0, 1024) + cores(4, 1, 4, 446)},
         topology("Test CPU 0", 8, 8, 4, 4, 4, 8)},
        {"three capacity tiers: all but the lowest perform",
         {8, cores(1, 1, 0, 1024) + cores(3, 1, 1, 870) + cores(4, 1, 4, 380)},
         topology("Test CPU 0", 8, 8, 4, 4, 4, 8)},
        {"an empty performance list falls back to capacities",
         {16, cores(8, 2, 0, 1024), "", "0-15"},
         topology("Test CPU 0", 8, 16, 8, 0, 8, 8)},
        {"no topology: physical cores are the logical ones",
         {4, {{std::nullopt, std::nullopt}}},
         topology("Test CPU 0", 4, 4, 4, 0, 4, 4)},
        {"fewer processors listed than cores: threads held to the listed", hybrid_in_small_container,
         topology("Test CPU 0", 12, 6, 8, 4, 6, 6)},
        {"nothing readable", {-1, {}}, topology("", 1, 1, 1, 0, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect(c.machine), c.expected);
    }
}

// Without efficiency cores, -tb appears only when a batch value is passed; a passed thread count
// replaces the -t value but leaves the hybrid machine's batch value at 12.
TEST(ThreadArguments, BatchThreadsOnlyWithEfficiencyCoresOrWhenSet) {
    struct Case {
        const char* name;
        CpuTopology topology;
        std::optional<std::uint32_t> threads;
        std::optional<std::uint32_t> batch;
        std::vector<std::string> expected;
    };
    const CpuTopology hybrid = topology("h", 12, 20, 8, 4, 8, 12);
    const CpuTopology uniform = topology("u", 8, 16, 8, 0, 8, 8);
    const Case cases[] = {
        {"hybrid defaults", hybrid, std::nullopt, std::nullopt, {"-t", "8", "-tb", "12"}},
        {"hybrid with threads set", hybrid, 6, std::nullopt, {"-t", "6", "-tb", "12"}},
        {"uniform: no batch-thread argument", uniform, std::nullopt, std::nullopt, {"-t", "8"}},
        {"uniform with threads set", uniform, 6, std::nullopt, {"-t", "6"}},
        {"uniform with batch threads set", uniform, std::nullopt, 10, {"-t", "8", "-tb", "10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thread_arguments(c.topology, c.threads, c.batch), c.expected);
    }
}

// Reads the real machine, so only relations that hold on any host are checked: one shared record,
// and 1 <= default threads <= batch threads <= logical cores.
TEST(CpuTopologyOnce, IsTheSameRecordForEveryCaller) {
    const CpuTopology& first = cpu_topology_once();
    EXPECT_EQ(&first, &cpu_topology_once());
    EXPECT_GE(first.logical_cores, 1u);
    EXPECT_GE(first.default_threads, 1u);
    EXPECT_LE(first.default_threads, first.batch_threads);
    EXPECT_LE(first.batch_threads, first.logical_cores);
}

}  // namespace
}  // namespace kelno::engine
