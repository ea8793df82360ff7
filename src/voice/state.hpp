#pragma once

#include <cstdint>

#include "lib/child_slot.hpp"

namespace kelno {

struct VoiceState {
    ChildSlot asr_server;  // the speech-recognition server, when running
    std::uint32_t counter = 0;
};

}  // namespace kelno
