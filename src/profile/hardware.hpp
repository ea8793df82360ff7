#pragma once
// Measuring the machine: the main graphics adapter and its memory, the RAM,
// the logical processors and the CPU brand.
//
// Graphics, first source that yields an adapter wins:
//
//  1. The kernel's DRM devices, <sys>/class/drm/card<N> in numeric order.
//     Cards without a PCI vendor id (firmware framebuffers, virtual KMS) are
//     software outputs and skipped. A card's own memory is read from
//     device/mem_info_vram_total (amdgpu, bytes); the kernel reports none for
//     NVIDIA cards, so the first NVIDIA card takes its name and memory from
//     nvidia-smi (run at most once per measurement); an NVIDIA card that
//     nvidia-smi does not answer for is skipped, since its memory is not
//     known. Every other card counts as one without memory of its own.
//     Among cards with memory of their own the largest wins (on a tie the
//     earlier card); without any, the first card without memory is taken,
//     not discrete. `hybrid` tells that a card without memory of its own was
//     seen beside the chosen one. The source is "nvidia-smi" when the chosen
//     card's facts came from it, else "sysfs".
//     Names come from the PCI id list (pci.ids) when one is installed:
//     "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"; without it the ids
//     stand in: "AMD [1002:73bf]".
//  2. nvidia-smi alone (a container without DRM devices, say), unless it was
//     already asked in step 1: its first line "name, MiB"; vendor nvidia,
//     discrete, source "nvidia-smi".
//  3. Nothing: "не определена", no memory, source "unavailable".
//
// nvidia-smi runs with "--query-gpu=name,memory.total" and
// "--format=csv,noheader,nounits" under a time limit; a run that does not end
// in time is killed with everything it started and counts as no answer, so a
// wedged driver cannot hang the caller.
//
// RAM is MemTotal of <proc>/meminfo, the processors are the "processor"
// entries of <proc>/cpuinfo (the online count when it cannot be read), and
// the brand is its first "model name" (CPUID when cpuinfo cannot be read on
// x86).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.hpp"

namespace kelno::profile {

// Where the measurement looks; tests point every part at fakes.
struct HardwareSources {
    std::filesystem::path sys_root = "/sys";
    std::filesystem::path proc_root = "/proc";
    // A path, or a bare name looked up in PATH.
    std::filesystem::path nvidia_smi = "nvidia-smi";
    std::chrono::milliseconds nvidia_smi_timeout{10000};
    // The first of these that can be read names the PCI devices.
    std::vector<std::filesystem::path> pci_ids{"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

// Measures the machine. Never fails: what cannot be read stays at its
// "unknown" value.
Hardware detect_hardware(const HardwareSources& sources);

// One GPU as nvidia-smi reports it.
struct SmiGpu {
    std::string name;  // may be empty
    std::uint64_t vram_mb = 0;
};

// The first line of nvidia-smi's output (a trailing "\r" dropped, trimmed),
// split at its first comma: the name, and the memory in MiB (an optional "+"
// and decimal digits fitting 64 bits, above 0). None when the line does not
// have that form.
std::optional<SmiGpu> parse_nvidia_smi(std::string_view output);

// Runs nvidia-smi with `query` ("--query-gpu=...") and
// "--format=csv,noheader,nounits" under the sources' time limit: its standard
// output when it ended with status 0, else none (not found, killed, failed).
std::optional<std::string> run_nvidia_smi(const HardwareSources& sources, std::string_view query);

// The kB value of the line `key` ("MemTotal", "MemAvailable") of a meminfo
// text, converted to MiB. None when the line is missing or malformed.
std::optional<std::uint64_t> meminfo_mib(std::string_view meminfo, std::string_view key);

}  // namespace kelno::profile
