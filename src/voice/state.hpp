#pragma once
// Placeholder: speech recognition is not in this build; only its state and stop.

#include <atomic>
#include <cstdint>

#include "platform/child_slot.hpp"

namespace kelno::voice {

// The push-to-talk hotkey flags, read by the keyboard hook.
struct PushToTalkFlags {
    std::atomic<bool> enabled{false};
    std::atomic<bool> key_held{false};
};

struct VoiceState {
    PushToTalkFlags push_to_talk;
    ChildSlot asr_server;  // the speech-recognition server, when running
    std::uint32_t counter = 0;
};

}  // namespace kelno::voice
