#pragma once
// The hardware profile's state in the application: where measurements look
// and the lock around each read-classify-write of the profile file.

#include <mutex>

#include "profile/hardware.hpp"
#include "profile/memory_now.hpp"

namespace kelno::profile {

struct ProfileState {
    // Replaced only before the first command runs (tests point it at fakes).
    HardwareSources sources;
    std::mutex file_mu;
    // The last video-memory reading of the live memory figures.
    VramCache vram;
};

}  // namespace kelno::profile
