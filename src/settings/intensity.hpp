#pragma once
// The one mapping between the background intensity kept in the settings
// ("quiet", "normal", "max") and the job queue's own values.

#include <string_view>

namespace kelno::background {
enum class JobIntensity;  // background/state.hpp
}  // namespace kelno::background

namespace kelno::settings {

// Exactly "quiet" or "max" give those; any other text (also "normal", an
// empty text or another letter case) gives the balanced middle.
background::JobIntensity job_intensity_from_setting(std::string_view name);

// The settings name of a queue intensity: "quiet", "normal" or "max".
std::string_view job_intensity_setting(background::JobIntensity intensity);

}  // namespace kelno::settings
