#include "voice/stop.hpp"


#include "voice/state.hpp"

namespace kelno {

PushToTalkFlags& push_to_talk_flags() {
    static PushToTalkFlags flags;
    return flags;
}

void disable_push_to_talk() {
    auto& flags = push_to_talk_flags();
    flags.enabled.store(false);
    flags.key_held.store(false);
}

void stop_voice(VoiceState& state) { stop_child_process(state.asr_server); }

}  // namespace kelno
