/*
 * Builds the ProfileView from a Profile and writes it as JSON, without changing the profile.
 * tier_requirements copies the tiers, hardware and reason, adds the effective tier's preset and
 * summary, and judges every tier in kAllTiers with blocked_because. profile_view_json emits these
 * in a fixed key order, reusing write_hardware_facts for the hardware members.
 */
#include "profile/view.hpp"

#include "foundation/json.hpp"

namespace kelno::profile {
namespace {

std::string needs(std::string_view what, std::uint64_t available_mb) {
    // The available figure is truncated to whole GB: 3900 MiB shows "доступно 3 ГБ".
    return "нужно " + std::string(what) + ", доступно " + std::to_string(available_mb / 1024) + " ГБ";
}

std::optional<std::string> blocked_because(Tier tier, const Hardware& hw) {
    // Judged from usable video memory, not the raw vram_mb that classify_tier uses, so the
    // detected tier can itself be shown as blocked. Example: a 4096 MiB discrete card is detected
    // as T2, but its usable 3584 MiB is below 4096, so T2 is blocked.
    const std::uint64_t v = hw.vram_usable_mb;
    const std::uint64_t r = hw.ram_mb;
    switch (tier) {
        // T1 has no minimum and is never blocked.
        case Tier::T1: break;
        case Tier::T2:
            if (v < 4096) return needs("4 ГБ видеопамяти", v);
            break;
        case Tier::T3:
            if (r < 24576) return needs("24 ГБ оперативной памяти", r);
            break;
        case Tier::T4:
            if (v < 12288) return needs("12 ГБ видеопамяти", v);
            break;
        case Tier::T5:
            if (v < 24576) return needs("24 ГБ видеопамяти", v);
            // Only one shortfall is reported: video memory is checked before RAM.
            if (r < 65536) return needs("64 ГБ оперативной памяти", r);
            break;
    }
    return std::nullopt;
}

std::string_view shown_source(DetectionSource source) {
    // Only the displayed text changes; the stored file keeps "unavailable".
    return source == DetectionSource::unavailable ? "не определён" : source_name(source);
}

}  // namespace

ProfileView tier_requirements(const Profile& profile) {
    ProfileView v;
    v.detected = profile.detected;
    v.forced = profile.forced;
    v.effective = effective_tier(profile);
    v.preset = tier_preset(v.effective);
    v.hardware = profile.hardware;
    v.unsupported_reason = profile.unsupported_reason;
    v.summary = "Ваш профиль: " + tier_describe(v.effective);
    // The note is added even when the forced tier equals the detected one.
    if (profile.forced) {
        v.summary += " (выбран вручную, определён был " + std::string(tier_name(profile.detected)) + ")";
    }
    // Every tier is listed, including blocked ones and the forced one.
    for (Tier t : kAllTiers)
        v.available_tiers.push_back({t, tier_describe(t), blocked_because(t, profile.hardware)});
    return v;
}

std::string profile_view_json(const ProfileView& v) {
    const Hardware& hw = v.hardware;
    json::Writer w;
    w.begin_object();
    w.member("summary", v.summary);
    w.member("detected", tier_name(v.detected));
    w.member("effective", tier_name(v.effective));
    w.key("forced");
    if (v.forced)
        w.value(tier_name(*v.forced));
    else
        w.null();
    w.member("model_name", v.preset.model_name);
    w.member("model_quant", v.preset.model_quant);
    w.member("context", v.preset.context);
    w.member("kv_cache_type", v.preset.kv_cache_type);
    write_hardware_facts(w, hw);
    w.member("detection_source", shown_source(hw.source));
    w.member("unsupported_reason", v.unsupported_reason);
    w.key("available_tiers").begin_array();
    for (const auto& o : v.available_tiers) {
        w.begin_object();
        w.member("tier", tier_name(o.tier));
        w.member("describe", o.describe);
        w.member("blocked_because", o.blocked_because);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace kelno::profile
