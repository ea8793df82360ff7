#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace kelno {

struct ChildProcess;  // a started child process (speech-recognition server)

struct VoiceState {
    std::mutex mu;
    std::shared_ptr<ChildProcess> asr_server;  // empty: not running
    std::uint32_t counter = 0;
};

}  // namespace kelno
