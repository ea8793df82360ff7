#pragma once
// The profile view: what the profile commands answer and the settings page
// draws: the effective tier with a one-line summary, that tier's model
// preset, the measured machine, and all five tiers with their descriptions
// and, where the machine falls short, the reason.

#include <optional>
#include <string>
#include <vector>

#include "profile/profile.hpp"

namespace kelno::profile {

struct TierOption {
    Tier tier = Tier::T1;
    std::string describe;                        // tier_describe
    std::optional<std::string> blocked_because;  // the shortfall; none when the machine meets the tier
};

struct ProfileView {
    std::string summary;
    Tier detected = Tier::T1;
    Tier effective = Tier::T1;
    std::optional<Tier> forced;
    TierPreset preset;  // of the effective tier
    Hardware hardware;
    std::optional<std::string> unsupported_reason;
    std::vector<TierOption> available_tiers;  // T1 .. T5
};

// Builds the view. The summary is "Ваш профиль: " + tier_describe(effective),
// followed by " (выбран вручную, определён был <detected>)" when a tier is
// forced. Each tier is judged only by its own row, from the usable video
// memory (V) and the RAM (R) in MiB, shown as whole GB:
//   T2: V < 4096, T3: R < 24576, T4: V < 12288,
//   T5: V < 24576, else R < 65536 (the video memory is named first).
ProfileView tier_requirements(const Profile& profile);

// The view as one compact JSON object, keys in the page's order: "summary",
// "detected", "effective", "forced", "model_name", "model_quant", "context",
// "kv_cache_type", the hardware fields, "detection_source" ("не определён"
// when no source answered), "unsupported_reason", "available_tiers".
std::string profile_view_json(const ProfileView& view);

}  // namespace kelno::profile
