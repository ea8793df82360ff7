#pragma once
// Which outside OpenAI-compatible server, if any, the settings put in place
// of the local llama-server. The stored keys of engine profiles are not read
// in this build: a profile's key is empty, the settings section's key is its
// own.

#include <cstdint>
#include <optional>
#include <string>

#include "settings/record.hpp"

namespace kelno::engine {

struct ExternalEngine {
    bool enabled = true;
    std::string engine;
    std::string url;
    std::string api_key;
    std::string model;
    std::uint32_t context = 0;

    // The model trimmed when not blank, else the address trimmed.
    std::string label() const;
};

// The active engine profile when its address is not blank; else the
// "external" section when it is enabled and has an address; else none (the
// local server).
std::optional<ExternalEngine> active_external_engine(const settings::AppSettings& s);

}  // namespace kelno::engine
