#pragma once
// The memory in use right now: RAM from <proc>/meminfo and, when an NVIDIA
// card answers, its video memory from nvidia-smi. Unlike the hardware
// profile this is a live reading, asked for often (the resources view polls
// it, the memory-fit estimate reads it per call), so the nvidia-smi answer
// is kept for a short while and reused.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelno::profile {

struct HardwareSources;

// In MiB. RAM in use is the total less the available memory; both are 0 when
// meminfo cannot be read. The video figures are absent when no card answers.
struct MemoryNow {
    std::uint64_t ram_used_mb = 0;
    std::uint64_t ram_total_mb = 0;
    std::optional<std::uint64_t> vram_used_mb;
    std::optional<std::uint64_t> vram_total_mb;

    bool operator==(const MemoryNow&) const = default;
};

// One nvidia-smi reading of used and total video memory.
struct VramReading {
    std::uint64_t used_mb = 0;
    std::uint64_t total_mb = 0;
    bool operator==(const VramReading&) const = default;
};

// The lines "used, total" of nvidia-smi's memory query (MiB, no units); the
// card with the most memory wins (the first on a tie). None when no line has
// that form.
std::optional<VramReading> parse_vram_lines(std::string_view output);

// The last nvidia-smi reading and when it was taken; a reading younger than
// `reuse` is given again without running the tool. A failed reading is kept
// as well, so a machine without the tool does not start it on every call.
class VramCache {
public:
    std::chrono::milliseconds reuse{1500};

    std::optional<VramReading> read(const HardwareSources& sources);

private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> taken_;
    std::optional<VramReading> value_;
};

// Never fails; may wait for nvidia-smi (under its time limit).
MemoryNow memory_now(const HardwareSources& sources, VramCache& cache);

// {"ramUsedMb", "ramTotalMb", "vramUsedMb" (or null), "vramTotalMb" (or
// null), "vramнеизвестна"} in this order.
std::string memory_now_json(const MemoryNow& memory);

}  // namespace kelno::profile
