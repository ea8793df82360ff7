/*
 * Names and parses the tier, vendor and detection-source enumerations, and rates measured hardware
 * as a tier with its model preset. classify_tier reads Profile::hardware and sets detected and
 * unsupported_reason. tier_preset and tier_describe turn a tier into its recommended model and a
 * summary line. write_hardware_facts emits the hardware members that the stored file and the view
 * share. Each parse_ function tries every enumerator against its name function, so names read back
 * exactly as they were written.
 */
#include "profile/profile.hpp"

#include "foundation/json.hpp"

namespace kelno::profile {

std::string_view tier_name(Tier tier) {
    switch (tier) {
        case Tier::T1: return "T1";
        case Tier::T2: return "T2";
        case Tier::T3: return "T3";
        case Tier::T4: return "T4";
        case Tier::T5: return "T5";
    }
    // Reached only for a value outside the enumerators, such as one cast from a raw byte; it falls
    // back to "T1".
    return "T1";
}

std::optional<Tier> parse_tier(std::string_view name) {
    // The match is exact and case-sensitive, so "t1" gives none.
    for (Tier t : kAllTiers)
        if (tier_name(t) == name) return t;
    return std::nullopt;
}

std::string_view vendor_name(GpuVendor vendor) {
    switch (vendor) {
        case GpuVendor::nvidia: return "nvidia";
        case GpuVendor::amd: return "amd";
        case GpuVendor::intel: return "intel";
        case GpuVendor::unknown: return "unknown";
    }
    // A value outside the enumerators gives "unknown".
    return "unknown";
}

std::optional<GpuVendor> parse_vendor(std::string_view name) {
    for (GpuVendor v : {GpuVendor::nvidia, GpuVendor::amd, GpuVendor::intel, GpuVendor::unknown})
        if (vendor_name(v) == name) return v;
    return std::nullopt;
}

std::string_view source_name(DetectionSource source) {
    switch (source) {
        case DetectionSource::sysfs: return "sysfs";
        case DetectionSource::nvidia_smi: return "nvidia-smi";
        case DetectionSource::unavailable: return "unavailable";
    }
    // A value outside the enumerators gives "unavailable".
    return "unavailable";
}

std::optional<DetectionSource> parse_source(std::string_view name) {
    for (DetectionSource s :
         {DetectionSource::sysfs, DetectionSource::nvidia_smi, DetectionSource::unavailable})
        if (source_name(s) == name) return s;
    return std::nullopt;
}

std::uint64_t usable_vram_mb(std::uint64_t vram_mb, bool is_discrete) {
    const std::uint64_t reserve = is_discrete ? 512 : 1024;
    // Example: 8192 MiB on a discrete card gives 7680; 768 MiB on a non-discrete adapter gives 0.
    return vram_mb > reserve ? vram_mb - reserve : 0;
}

void classify_tier(Profile& profile) {
    const Hardware& hw = profile.hardware;

    constexpr std::uint64_t kMinRamGb = 8;
    // The reason is cleared first, so an old reason does not survive once the hardware meets the
    // minimum.
    profile.unsupported_reason.reset();
    // A ram_mb of 0 means unreadable and gives no RAM reason. The GB in the text is truncated, so
    // 6000 MiB shows "5 ГБ". The RAM reason takes priority over the source reason.
    if (hw.ram_mb >= 1 && hw.ram_mb < kMinRamGb * 1024) {
        profile.unsupported_reason = std::to_string(hw.ram_mb / 1024) + " ГБ оперативной памяти — минимум " +
                                     std::to_string(kMinRamGb) + " ГБ";
    } else if (hw.source == DetectionSource::unavailable) {
        profile.unsupported_reason = "не удалось определить видеопамять";
    }

    // With no known video memory the tier is T1, whatever the RAM.
    if (hw.vram_mb == 0) {
        profile.detected = Tier::T1;
        return;
    }
    // Rounds up to whole GiB: 8191 MiB gives 8, which falls in the 8..11 band, and 6144 gives 6.
    // This uses raw vram_mb, not vram_usable_mb.
    const std::uint64_t gb = hw.vram_mb / 1024 + (hw.vram_mb % 1024 != 0 ? 1 : 0);
    if (gb >= 24)
        profile.detected = Tier::T5;
    else if (gb >= 12)
        profile.detected = Tier::T4;
    else if (gb >= 8)
        profile.detected = hw.ram_mb >= 24576 ? Tier::T3 : Tier::T2;
    else if (gb >= 4)
        profile.detected = Tier::T2;
    else
        profile.detected = Tier::T1;
}

TierPreset tier_preset(Tier tier) {
    switch (tier) {
        case Tier::T1: return {"Qwen3.5 4B", "Q4_K_M", "q8_0", 16384};
        case Tier::T2: return {"Qwen3.5 9B", "Q4_K_M", "q4_0", 32768};
        case Tier::T3: return {"Qwen3.5 9B", "Q5_K_M", "q4_0", 65536};
        case Tier::T4: return {"Qwen3.6 35B-A3B", "UD-Q4_K_M", "q8_0", 32768};
        case Tier::T5: return {"Qwen3.6 35B-A3B", "UD-Q4_K_M", "q8_0", 65536};
    }
    // A tier outside the enumerators gets T1's preset.
    return tier_preset(Tier::T1);
}

std::string tier_describe(Tier tier) {
    const TierPreset p = tier_preset(tier);
    // The context is shown in K: 16384 gives "16K" and 65536 gives "64K".
    return std::string(tier_name(tier)) + " — " + std::string(p.model_name) + ", контекст " +
           std::to_string(p.context / 1024) + "K";
}

void write_hardware_facts(json::Writer& w, const Hardware& hw) {
    w.member("gpu_name", hw.gpu_name);
    w.member("gpu_vendor", vendor_name(hw.gpu_vendor));
    w.member("vram_mb", hw.vram_mb);
    w.member("vram_usable_mb", hw.vram_usable_mb);
    w.member("is_discrete", hw.is_discrete);
    w.member("hybrid", hw.hybrid);
    w.member("ram_mb", hw.ram_mb);
    w.member("logical_cores", hw.logical_cores);
    w.member("cpu_brand", hw.cpu_brand);
}

}  // namespace kelno::profile
