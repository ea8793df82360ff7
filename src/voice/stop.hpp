#pragma once
// Placeholder: speech recognition is not in this build; only its state and stop.

namespace kelno::voice {

struct VoiceState;

// Switches the push-to-talk hotkey off (both flags).
void disable_push_to_talk(VoiceState& state);

// Ends the speech-recognition server, if one runs.
void stop_voice(VoiceState& state);

}  // namespace kelno::voice
