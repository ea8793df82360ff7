/*
 * Turns a model file's size into a memory need in MiB and rates it against the machine as "full",
 * "partial" or "no", with a reason text that quotes the figures in GiB. fit_memory merges the
 * stored hardware profile with a live MemoryNow reading into one FitMemory. estimate_fit then
 * checks the need first against the card's total and then against free video memory plus free RAM.
 * fit_estimates_json writes the rows as one JSON array. Saturating helpers keep the unsigned sums
 * and differences from wrapping.
 */
#include "profile/memory_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/json.hpp"

namespace kelno::profile {
namespace {

// Saturating subtraction: 3 less 5 gives 0 rather than a value near 2^64.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    // Saturating addition: a sum past the uint64 maximum is clamped to the maximum, so huge free
    // figures cannot wrap to a small total.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// MiB as GiB with one decimal, "5.0".
std::string gib(std::uint64_t mib) {
    char buf[64];
    // For example, 5120 MiB gives "5.0" and 1536 MiB gives "1.5".
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(mib) / 1024.0);
    return buf;
}

std::uint64_t needs_mb(std::uint64_t file_bytes) {
    // Example: a 4 GiB file (4294967296 bytes) is 4096 MiB; times 1.05 is 4300.8, plus 768 is
    // 5068.8, which rounds up to 5069.
    const double need = std::ceil(static_cast<double>(file_bytes) / 1048576.0 * 1.05 + 768.0);
    if (!(need > 0.0)) return 0;
    // A double of 2^64 or more cannot be converted to uint64, so it is clamped to the maximum; the
    // largest uint64 sizes round up to 2^64 as doubles and land here.
    if (need >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(need);
}

}  // namespace

FitMemory fit_memory(const Hardware& hardware, const MemoryNow& now) {
    FitMemory m;
    // The profile's card size wins; the live total is only the fallback, and the result is 0 when
    // neither is known.
    m.vram_total_mb = hardware.vram_mb != 0 ? hardware.vram_mb : now.vram_total_mb.value_or(0);
    // Without a live used figure, the whole total counts as free.
    m.vram_free_mb = now.vram_used_mb ? minus(m.vram_total_mb, *now.vram_used_mb) : m.vram_total_mb;
    // If meminfo failed, both live RAM figures are 0, so the profile's RAM total counts as
    // entirely free.
    m.ram_free_mb = minus(std::max(hardware.ram_mb, now.ram_total_mb), now.ram_used_mb);
    return m;
}

FitEstimate estimate_fit(std::uint64_t file_bytes, const FitMemory& memory) {
    FitEstimate e;
    e.file_bytes = file_bytes;
    e.needs_mb = needs_mb(file_bytes);
    e.memory = memory;
    // A size of 0 is always "no", whatever the memory; needs_mb is still computed, as 768.
    if (file_bytes == 0) {
        e.status = "no";
        e.reason = "размер файла неизвестен";
    } else if (memory.vram_total_mb != 0 && e.needs_mb <= memory.vram_total_mb) {
        e.status = "full";
        e.reason = "Вес ≈ " + gib(e.needs_mb) + " ГиБ, на карте " + gib(memory.vram_total_mb) +
                   " ГиБ — помещается полностью. Контекст и KV-кэш добавят памяти.";
    } else if (e.needs_mb > plus(memory.vram_free_mb, memory.ram_free_mb)) {
        e.status = "no";
        e.reason = "Вес ≈ " + gib(e.needs_mb) +
                   " ГиБ. Даже с частичной выгрузкой не хватает: свободно VRAM " + gib(memory.vram_free_mb) +
                   " ГиБ и RAM " + gib(memory.ram_free_mb) + " ГиБ.";
    } else {
        e.status = "partial";
        e.reason = "Вес ≈ " + gib(e.needs_mb) + " ГиБ. Свободно VRAM " + gib(memory.vram_free_mb) +
                   " ГиБ и RAM " + gib(memory.ram_free_mb) + " ГиБ — часть слоёв уйдёт на CPU.";
    }
    return e;
}

std::string fit_estimates_json(std::span<const FitEstimate> rows) {
    json::Writer w;
    w.begin_array();
    for (const FitEstimate& e : rows) {
        w.begin_object();
        w.member("status", e.status);
        w.member("fileBytes", e.file_bytes);
        w.member("needsMb", e.needs_mb);
        w.member("vramTotalMb", e.memory.vram_total_mb);
        w.member("vramFreeMb", e.memory.vram_free_mb);
        w.member("ramFreeMb", e.memory.ram_free_mb);
        w.member("reason", e.reason);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace kelno::profile
