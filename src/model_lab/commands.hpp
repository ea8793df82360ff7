#pragma once
// Entries of the model-lab commands in this build: model_inspect (the checked
// summary of one GGUF file, for a signed-in user; model_lab/gguf_summary.hpp).

#include <span>

#include "core/command.hpp"

namespace kelno::model_lab {

std::span<const NamedEntry> model_lab_command_entries();

}  // namespace kelno::model_lab
