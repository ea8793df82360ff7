#pragma once
// The one mapping between the background intensity kept in the settings
// ("quiet", "normal", "max") and the job queue's own values.

#include <string_view>

namespace kelno {

enum class JobIntensity;  // background/state.hpp

// Exactly "quiet" or "max" give those; any other text (also "normal", an
// empty text or another letter case) gives the balanced middle.
JobIntensity job_intensity_from_setting(std::string_view name);

// The settings name of a queue intensity: "quiet", "normal" or "max".
std::string_view job_intensity_setting(JobIntensity intensity);

}  // namespace kelno
