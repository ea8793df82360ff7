#pragma once
// The recommended models built into the program (command resources_models):
// seven hub files with their size and the video memory they are meant for,
// each marked installed when a regular file of its name lies in the models
// folder. The three reference models also carry the context and MoE
// placement of the launch settings that model_configs builds in for them.

#include <span>

#include "core/command.hpp"

namespace kelno::model_presets {

// resources_models.
std::span<const NamedEntry> presets_command_entries();

}  // namespace kelno::model_presets
