/*
 * Translates the background intensity between its settings text and the job queue's enum; unknown
 * text reads as Balanced, and Balanced is written back as "normal".
 */
#include "settings/intensity.hpp"

#include "background/state.hpp"

namespace kelno::settings {

background::JobIntensity job_intensity_from_setting(std::string_view name) {
    if (name == "quiet") return background::JobIntensity::Quiet;
    if (name == "max") return background::JobIntensity::Max;
    return background::JobIntensity::Balanced;
}

std::string_view job_intensity_setting(background::JobIntensity intensity) {
    switch (intensity) {
        case background::JobIntensity::Quiet: return "quiet";
        case background::JobIntensity::Max: return "max";
        case background::JobIntensity::Balanced: break;
    }
    // Balanced leaves the switch and gets "normal" here.
    return "normal";
}

}  // namespace kelno::settings
