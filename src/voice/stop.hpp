#pragma once

namespace kelno {

struct VoiceState;

// Switches the push-to-talk hotkey off (both flags).
void disable_push_to_talk(VoiceState& state);

// Ends the speech-recognition server, if one runs.
void stop_voice(VoiceState& state);

}  // namespace kelno
