#pragma once
// The hardware profile: what the machine can run, rated as one of five tiers,
// T1 (weakest) to T5 (strongest). The tier picks the model presets, the recipe
// entries and the capability minimums; every consumer reads the effective
// tier (the forced one when the user chose one, else the detected one).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelno::json {
class Writer;
}  // namespace kelno::json

namespace kelno::profile {

enum class Tier : std::uint8_t { T1 = 1, T2, T3, T4, T5 };

inline constexpr Tier kAllTiers[] = {Tier::T1, Tier::T2, Tier::T3, Tier::T4, Tier::T5};

// "T1" .. "T5".
std::string_view tier_name(Tier tier);

// The tier named exactly (case-sensitive) "T1" .. "T5"; none for anything else.
std::optional<Tier> parse_tier(std::string_view name);

enum class GpuVendor : std::uint8_t { nvidia, amd, intel, unknown };

// "nvidia", "amd", "intel", "unknown".
std::string_view vendor_name(GpuVendor vendor);
std::optional<GpuVendor> parse_vendor(std::string_view name);

// Where the graphics facts came from: the kernel's DRM devices ("sysfs"),
// the NVIDIA tool ("nvidia-smi"), or nowhere ("unavailable").
enum class DetectionSource : std::uint8_t { sysfs, nvidia_smi, unavailable };

// The stored form: "sysfs", "nvidia-smi", "unavailable".
std::string_view source_name(DetectionSource source);
std::optional<DetectionSource> parse_source(std::string_view name);

// The gpu_name of a machine where no adapter was found.
inline constexpr std::string_view kNoGpuName = "не определена";

struct Hardware {
    std::string gpu_name{kNoGpuName};
    GpuVendor gpu_vendor = GpuVendor::unknown;
    std::uint64_t vram_mb = 0;         // adapter memory in MiB; 0 when unknown or not dedicated
    std::uint64_t vram_usable_mb = 0;  // vram_mb less 512 (discrete) or 1024 (otherwise), at least 0
    bool is_discrete = false;          // the adapter has memory of its own
    bool hybrid = false;               // an adapter without memory of its own was seen beside it
    std::uint64_t ram_mb = 0;          // 0 when it cannot be read
    std::uint16_t logical_cores = 0;
    std::string cpu_brand;
    DetectionSource source = DetectionSource::unavailable;

    bool operator==(const Hardware&) const = default;
};

struct Profile {
    Tier detected = Tier::T1;
    std::optional<Tier> forced;
    Hardware hardware;
    std::optional<std::string> unsupported_reason;  // why the machine falls below the minimum

    bool operator==(const Profile&) const = default;
};

inline Tier effective_tier(const Profile& p) { return p.forced.value_or(p.detected); }

// `vram_mb` less the reserve kept for the system: 512 MiB on a discrete
// adapter, 1024 MiB otherwise; 0 below the reserve.
std::uint64_t usable_vram_mb(std::uint64_t vram_mb, bool is_discrete);

// Recomputes `detected` and `unsupported_reason` from `hardware`; `forced`
// and `hardware` stay as they are.
//   reason: RAM of 1..8191 MiB gives "<GB> ГБ оперативной памяти — минимум 8 ГБ",
//           else an undetermined source gives "не удалось определить видеопамять";
//   tier:   from vram_mb rounded up to whole GiB (G): 0 MiB or G <= 3 -> T1,
//           4..7 -> T2, 8..11 -> T3 with at least 24 GiB of RAM else T2,
//           12..23 -> T4, 24 and more -> T5.
void classify_tier(Profile& profile);

// The recommended local model of a tier.
struct TierPreset {
    std::string_view model_name;
    std::string_view model_quant;
    std::string_view kv_cache_type;
    std::uint32_t context = 0;  // tokens
};

TierPreset tier_preset(Tier tier);

// "T1 — Qwen3.5 4B, контекст 16K": the tier, its model and its context in K.
std::string tier_describe(Tier tier);

// Writes the measured facts of `hw` as members, from "gpu_name" to
// "cpu_brand", in the order the stored profile and the profile view share.
void write_hardware_facts(json::Writer& w, const Hardware& hw);

}  // namespace kelno::profile
