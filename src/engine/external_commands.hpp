#pragma once
// The commands on outside servers: engine_profiles_get, engine_profile_save,
// engine_profile_apply, engine_profile_delete and engine_key_save (each
// answers the profiles view), external_server_probe and engine_profile_probe
// (the model ids a server lists; they may wait for the probe's time limit).

#include <span>

#include "core/command.hpp"

namespace kelno::engine {

std::span<const NamedEntry> external_command_entries();

}  // namespace kelno::engine
