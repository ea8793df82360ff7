/*
 * Switches push-to-talk off by clearing both of its flags, and stops the speech-recognition server
 * child kept in the voice state.
 */
#include "voice/stop.hpp"

#include "voice/state.hpp"

namespace kelno::voice {

void disable_push_to_talk(VoiceState& state) {
    state.push_to_talk.enabled.store(false);
    state.push_to_talk.key_held.store(false);
}

void stop_voice(VoiceState& state) { stop_child_process(state.asr_server); }

}  // namespace kelno::voice
