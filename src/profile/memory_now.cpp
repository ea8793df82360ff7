/*
 * Takes live memory readings: RAM from meminfo's MemTotal and MemAvailable, and video memory from
 * nvidia-smi's used/total query. memory_now joins the two. Its video reading goes through
 * VramCache, so polls inside the reuse window share one tool run, failed runs included.
 * parse_vram_lines picks the largest card from the tool's lines. memory_now_json writes the
 * result.
 */
#include "profile/memory_now.hpp"

#include <charconv>

#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "profile/hardware.hpp"

namespace kelno::profile {
namespace {

// Accepts a decimal integer with surrounding whitespace and an optional leading '+'. Anything else
// gives none: for example " 1024" is 1024, but "1024 MiB" and an empty field are both none.
std::optional<std::uint64_t> mib_number(std::string_view text) {
    text = utf8::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<VramReading> parse_vram_lines(std::string_view output) {
    std::optional<VramReading> best;
    // Each pass cuts off one line; a last line without a newline is taken whole.
    while (!output.empty()) {
        const std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        const auto used = mib_number(line.substr(0, comma));
        // Everything after the first comma goes to the total, so a line such as "1,2,3" fails on
        // "2,3" and is skipped.
        const auto total = mib_number(line.substr(comma + 1));
        if (!used || !total || *total == 0) continue;
        // The comparison is strict, so on a tie the first card stays. Example: "100, 8192\n50,
        // 16384" gives {50, 16384}.
        if (!best || *total > best->total_mb) best = VramReading{*used, *total};
    }
    return best;
}

std::optional<VramReading> VramCache::read(const HardwareSources& sources) {
    // The lock is held over the tool's run on purpose: callers at the same
    // moment wait for one reading instead of starting the tool each.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Within the reuse window (1500 ms by default), the previous value is returned, including none
    // after a failed run.
    if (taken_ && now - *taken_ < reuse) return value_;
    const auto output = run_nvidia_smi(sources, "--query-gpu=memory.used,memory.total");
    value_ = output ? parse_vram_lines(*output) : std::nullopt;
    // The time is taken after the tool finishes, so the window counts from the end of the run.
    taken_ = std::chrono::steady_clock::now();
    return value_;
}

MemoryNow memory_now(const HardwareSources& sources, VramCache& cache) {
    MemoryNow m;
    if (auto meminfo = read_small_file(sources.proc_root / "meminfo")) {
        const auto total = meminfo_mib(*meminfo, "MemTotal");
        const auto available = meminfo_mib(*meminfo, "MemAvailable");
        // Only when both figures parse; otherwise both RAM figures stay 0.
        if (total && available) {
            m.ram_total_mb = *total;
            // If available memory exceeds the total, the used figure is 0.
            m.ram_used_mb = *total > *available ? *total - *available : 0;
        }
    }
    if (auto vram = cache.read(sources)) {
        m.vram_used_mb = vram->used_mb;
        m.vram_total_mb = vram->total_mb;
    }
    return m;
}

std::string memory_now_json(const MemoryNow& m) {
    json::Writer w;
    w.begin_object();
    w.member("ramUsedMb", m.ram_used_mb);
    w.member("ramTotalMb", m.ram_total_mb);
    w.member("vramUsedMb", m.vram_used_mb);
    w.member("vramTotalMb", m.vram_total_mb);
    w.member("vramнеизвестна", !m.vram_total_mb.has_value());
    w.end_object();
    return w.take();
}

}  // namespace kelno::profile
