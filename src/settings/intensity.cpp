#include "settings/intensity.hpp"

#include "background/state.hpp"

namespace kelno {

JobIntensity job_intensity_from_setting(std::string_view name) {
    if (name == "quiet") return JobIntensity::Quiet;
    if (name == "max") return JobIntensity::Max;
    return JobIntensity::Balanced;
}

std::string_view job_intensity_setting(JobIntensity intensity) {
    switch (intensity) {
        case JobIntensity::Quiet: return "quiet";
        case JobIntensity::Max: return "max";
        case JobIntensity::Balanced: break;
    }
    return "normal";
}

}  // namespace kelno
