#pragma once
// Entries of the per-model launch settings commands: model_config_get,
// model_config_save and model_config_reset. Each needs a signed-in account
// and answers the full sixteen-key record (model_configs/model_config.hpp).

#include <span>

#include "core/command.hpp"

namespace kelno::model_configs {

std::span<const NamedEntry> model_configs_command_entries();

}  // namespace kelno::model_configs
