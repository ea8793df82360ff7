#pragma once

#include <atomic>

namespace kelno {

struct VoiceState;

// The push-to-talk hotkey flags, read by the keyboard hook.
struct PushToTalkFlags {
    std::atomic<bool> enabled{false};
    std::atomic<bool> key_held{false};
};

PushToTalkFlags& push_to_talk_flags();

// Switches the push-to-talk hotkey off (both flags).
void disable_push_to_talk();

// Ends the speech-recognition server, if one runs.
void stop_voice(VoiceState& state);

}  // namespace kelno
