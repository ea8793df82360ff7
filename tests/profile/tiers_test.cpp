/*
 * These tests cover the tier rules. classify_tier sets the detected tier and a reason from a
 * Hardware record's VRAM, RAM and detection source. usable_vram_mb subtracts a fixed reserve from
 * the raw VRAM. tier_requirements with profile_view_json turns a profile into the page's JSON,
 * listing each tier's model, context and any block reason. machine builds the hardware records the
 * cases share.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "profile/profile.hpp"
#include "profile/view.hpp"

namespace kelno {
namespace {

using profile::classify_tier;
using profile::DetectionSource;
using profile::GpuVendor;
using profile::Hardware;
using profile::Profile;
using profile::profile_view_json;
using profile::Tier;
using profile::tier_name;
using profile::tier_requirements;
using profile::usable_vram_mb;

using Json = nlohmann::json;

// Any nonzero VRAM counts as a discrete card, so usable memory is computed with the discrete
// reserve.
Hardware machine(std::uint64_t vram, std::uint64_t ram, DetectionSource source = DetectionSource::sysfs) {
    Hardware hw;
    hw.gpu_name = "GPU";
    hw.vram_mb = vram;
    hw.is_discrete = vram > 0;
    hw.vram_usable_mb = usable_vram_mb(vram, hw.is_discrete);
    hw.ram_mb = ram;
    hw.source = source;
    return hw;
}

// Adjacent rows straddle each boundary. VRAM above 3072 MiB gives T2, above 7168 with at least
// 24576 MiB RAM gives T3, above 11264 gives T4 whatever the RAM, and above 23552 gives T5.
TEST(ClassifyTier, BoundariesAndReasons) {
    const struct {
        std::uint64_t vram, ram;
        DetectionSource source;
        Tier tier;
        std::optional<std::string> reason;
    } cases[] = {
        {0, 32768, DetectionSource::sysfs, Tier::T1, std::nullopt},
        {1, 32768, DetectionSource::sysfs, Tier::T1, std::nullopt},
        {3072, 32768, DetectionSource::sysfs, Tier::T1, std::nullopt},
        {3073, 32768, DetectionSource::sysfs, Tier::T2, std::nullopt},
        {7168, 32768, DetectionSource::sysfs, Tier::T2, std::nullopt},
        {7169, 24575, DetectionSource::sysfs, Tier::T2, std::nullopt},
        {8192, 24575, DetectionSource::sysfs, Tier::T2, std::nullopt},
        {8192, 24576, DetectionSource::sysfs, Tier::T3, std::nullopt},
        {11264, 24576, DetectionSource::sysfs, Tier::T3, std::nullopt},
        {11265, 0, DetectionSource::nvidia_smi, Tier::T4, std::nullopt},
        {23552, 16384, DetectionSource::nvidia_smi, Tier::T4, std::nullopt},
        {23553, 16384, DetectionSource::nvidia_smi, Tier::T5, std::nullopt},
        // Reasons: RAM below 8 GiB first, then an undetermined source; the tier is set anyway.
        {12288, 8191, DetectionSource::sysfs, Tier::T4, "7 ГБ оперативной памяти — минимум 8 ГБ"},
        {0, 6144, DetectionSource::unavailable, Tier::T1, "6 ГБ оперативной памяти — минимум 8 ГБ"},
        {0, 1, DetectionSource::unavailable, Tier::T1, "0 ГБ оперативной памяти — минимум 8 ГБ"},
        {0, 8192, DetectionSource::unavailable, Tier::T1, "не удалось определить видеопамять"},
        {0, 0, DetectionSource::unavailable, Tier::T1, "не удалось определить видеопамять"},
        {8192, 8192, DetectionSource::sysfs, Tier::T2, std::nullopt},
    };
    // Each call must replace or clear the stale "old" reason and leave the forced tier and
    // hardware untouched. RAM in a reason is floored to whole GiB, so 8191 MiB shows 7 and 1 MiB
    // shows 0.
    for (const auto& c : cases) {
        Profile p;
        p.forced = Tier::T5;
        p.unsupported_reason = "old";
        p.hardware = machine(c.vram, c.ram, c.source);
        const Hardware before = p.hardware;
        classify_tier(p);
        EXPECT_EQ(p.detected, c.tier) << c.vram << " MiB VRAM, " << c.ram << " MiB RAM";
        EXPECT_EQ(p.unsupported_reason, c.reason) << c.vram << " MiB VRAM, " << c.ram << " MiB RAM";
        EXPECT_EQ(p.forced, Tier::T5);
        EXPECT_EQ(p.hardware, before);
    }
}

// Discrete cards keep 512 MiB back and integrated ones 1024 MiB, and smaller amounts floor at 0. A
// discrete 513 MiB card leaves 1, and a 100 MiB card leaves 0.
TEST(ClassifyTier, UsableMemoryKeepsTheReserve) {
    const struct {
        std::uint64_t vram;
        bool discrete;
        std::uint64_t usable;
    } cases[] = {{6144, true, 5632},  {512, true, 0},   {513, true, 1}, {100, true, 0},
                 {2048, false, 1024}, {1024, false, 0}, {0, false, 0}};
    for (const auto& c : cases) EXPECT_EQ(usable_vram_mb(c.vram, c.discrete), c.usable) << c.vram;
}

// Requirement texts floor to whole GiB, so 5632 usable MiB shows as 5 and 16384 RAM as 16. Here T3
// is blocked only by RAM, while T4 and T5 are blocked by VRAM.
TEST(ProfileView, WrittenInThePagesKeyOrder) {
    Profile p;
    p.detected = Tier::T2;
    p.hardware = machine(6144, 16384);
    p.hardware.gpu_name = "NVIDIA GeForce \"RTX\" 3060";
    p.hardware.gpu_vendor = GpuVendor::nvidia;
    p.hardware.hybrid = true;
    p.hardware.logical_cores = 12;
    p.hardware.cpu_brand = "Intel(R) Core(TM) i7";
    p.hardware.source = DetectionSource::nvidia_smi;
    EXPECT_EQ(
        profile_view_json(tier_requirements(p)),
        R"({"summary":"Ваш профиль: T2 — Qwen3.5 9B, контекст 32K","detected":"T2","effective":"T2","forced":null,)"
        R"("model_name":"Qwen3.5 9B","model_quant":"Q4_K_M","context":32768,"kv_cache_type":"q4_0",)"
        R"("gpu_name":"NVIDIA GeForce \"RTX\" 3060","gpu_vendor":"nvidia","vram_mb":6144,"vram_usable_mb":5632,)"
        R"("is_discrete":true,"hybrid":true,"ram_mb":16384,"logical_cores":12,"cpu_brand":"Intel(R) Core(TM) i7",)"
        R"("detection_source":"nvidia-smi","unsupported_reason":null,"available_tiers":[)"
        R"({"tier":"T1","describe":"T1 — Qwen3.5 4B, контекст 16K","blocked_because":null},)"
        R"({"tier":"T2","describe":"T2 — Qwen3.5 9B, контекст 32K","blocked_because":null},)"
        R"({"tier":"T3","describe":"T3 — Qwen3.5 9B, контекст 64K","blocked_because":"нужно 24 ГБ оперативной памяти, доступно 16 ГБ"},)"
        R"({"tier":"T4","describe":"T4 — Qwen3.6 35B-A3B, контекст 32K","blocked_because":"нужно 12 ГБ видеопамяти, доступно 5 ГБ"},)"
        R"({"tier":"T5","describe":"T5 — Qwen3.6 35B-A3B, контекст 64K","blocked_because":"нужно 24 ГБ видеопамяти, доступно 5 ГБ"}]})");
}

// A forced tier, even one equal to the detected tier, sets the model, quant and context, and the
// summary adds the detected tier in parentheses.
TEST(ProfileView, ForcedTierLeadsAndTheDetectedOneIsNoted) {
    const struct {
        Tier detected;
        std::optional<Tier> forced;
        std::string summary, model, quant;
        std::uint32_t context;
    } cases[] = {
        {Tier::T2, Tier::T4,
         "Ваш профиль: T4 — Qwen3.6 35B-A3B, контекст 32K (выбран вручную, определён был T2)",
         "Qwen3.6 35B-A3B", "UD-Q4_K_M", 32768},
        {Tier::T3, Tier::T3, "Ваш профиль: T3 — Qwen3.5 9B, контекст 64K (выбран вручную, определён был T3)",
         "Qwen3.5 9B", "Q5_K_M", 65536},
        {Tier::T1, std::nullopt, "Ваш профиль: T1 — Qwen3.5 4B, контекст 16K", "Qwen3.5 4B", "Q4_K_M", 16384},
    };
    for (const auto& c : cases) {
        Profile p;
        p.detected = c.detected;
        p.forced = c.forced;
        const Json v = Json::parse(profile_view_json(tier_requirements(p)));
        EXPECT_EQ(v["summary"], c.summary);
        EXPECT_EQ(v["detected"], tier_name(c.detected));
        EXPECT_EQ(v["effective"], tier_name(c.forced.value_or(c.detected)));
        EXPECT_EQ(v["forced"], c.forced ? Json(tier_name(*c.forced)) : Json());
        EXPECT_EQ(v["model_name"], c.model);
        EXPECT_EQ(v["model_quant"], c.quant);
        EXPECT_EQ(v["context"], c.context);
    }
}

TEST(ProfileView, EachTierIsJudgedByItsOwnRow) {
    // This builds the block reasons for all five tiers from usable VRAM and RAM alone.
    const auto blocked = [](std::uint64_t usable, std::uint64_t ram) {
        Profile p;
        p.hardware.vram_usable_mb = usable;
        p.hardware.ram_mb = ram;
        std::vector<std::optional<std::string>> out;
        for (const auto& o : tier_requirements(p).available_tiers) out.push_back(o.blocked_because);
        return out;
    };
    using V = std::vector<std::optional<std::string>>;
    const std::nullopt_t free = std::nullopt;
    // Requirements are not cumulative. With 4095 MiB usable, T2 is blocked for VRAM, yet T3 has
    // only a RAM need and is free. 4095 MiB is shown as 3 GB.
    EXPECT_EQ(blocked(4095, 65536),
              (V{free, "нужно 4 ГБ видеопамяти, доступно 3 ГБ", free,
                 "нужно 12 ГБ видеопамяти, доступно 3 ГБ", "нужно 24 ГБ видеопамяти, доступно 3 ГБ"}));
    // 4096 usable MiB exactly meets T2's 4 GiB. 24575 RAM is one MiB short of T3's 24 GiB and
    // shows as 23.
    EXPECT_EQ(blocked(4096, 24575),
              (V{free, free, "нужно 24 ГБ оперативной памяти, доступно 23 ГБ",
                 "нужно 12 ГБ видеопамяти, доступно 4 ГБ", "нужно 24 ГБ видеопамяти, доступно 4 ГБ"}));
    // T5 needs 64 GiB of RAM on top of 24 GiB of VRAM.
    EXPECT_EQ(blocked(30000, 32768),
              (V{free, free, free, free, "нужно 64 ГБ оперативной памяти, доступно 32 ГБ"}));
    EXPECT_EQ(blocked(24576, 65536), (V{free, free, free, free, free}));
}

// The unavailable source gets its own wording on the page, while the reason and RAM pass through
// unchanged.
TEST(ProfileView, AnUndeterminedSourceIsShownAsSuch) {
    const struct {
        DetectionSource source;
        const char* shown;
    } cases[] = {{DetectionSource::unavailable, "не определён"},
                 {DetectionSource::sysfs, "sysfs"},
                 {DetectionSource::nvidia_smi, "nvidia-smi"}};
    for (const auto& c : cases) {
        Profile p;
        p.hardware = machine(0, 16384, c.source);
        p.hardware.ram_mb = 16384;
        p.unsupported_reason = "не удалось определить видеопамять";
        const Json v = Json::parse(profile_view_json(tier_requirements(p)));
        EXPECT_EQ(v["detection_source"], c.shown);
        EXPECT_EQ(v["unsupported_reason"], "не удалось определить видеопамять");
        EXPECT_EQ(v["ram_mb"], 16384);
    }
}

}  // namespace
}  // namespace kelno
