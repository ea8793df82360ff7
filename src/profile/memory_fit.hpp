#pragma once
// Whether a model file of a given size fits this machine: completely into
// video memory, only with part of its layers on the CPU, or not at all. The
// estimate looks at the size alone (weights plus a fixed reserve), before
// the file is downloaded or opened.

#include <cstdint>
#include <span>
#include <string>

#include "profile/memory_now.hpp"
#include "profile/profile.hpp"

namespace kelno::profile {

// The memory figures of one estimate, in MiB, taken once per call.
struct FitMemory {
    std::uint64_t vram_total_mb = 0;  // the profile's card, else nvidia-smi's total, else 0
    std::uint64_t vram_free_mb = 0;   // the total less the video memory in use
    std::uint64_t ram_free_mb = 0;    // the larger RAM total less the RAM in use

    bool operator==(const FitMemory&) const = default;
};

FitMemory fit_memory(const Hardware& hardware, const MemoryNow& now);

struct FitEstimate {
    std::string status;  // "full", "partial", "no"
    std::uint64_t file_bytes = 0;
    std::uint64_t needs_mb = 0;
    FitMemory memory;
    std::string reason;
};

// The need is ceil(size in MiB × 1.05 + 768); a size of 0 is unknown.
FitEstimate estimate_fit(std::uint64_t file_bytes, const FitMemory& memory);

// [{"status", "fileBytes", "needsMb", "vramTotalMb", "vramFreeMb",
// "ramFreeMb", "reason"}, ...]
std::string fit_estimates_json(std::span<const FitEstimate> rows);

}  // namespace kelno::profile
