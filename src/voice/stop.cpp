#include "voice/stop.hpp"

#include <memory>
#include <mutex>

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

void stop_voice(VoiceState& state) {
    std::shared_ptr<ChildProcess> server;
    {
        std::lock_guard lock(state.mu);
        server = std::move(state.asr_server);
    }
    // Dropping the server ends and reaps its child, outside the lock.
    server.reset();
}

}  // namespace kelno
