#pragma once
// The launch preflight: before a local model starts, every unmet
// precondition is explained in three short Russian texts (what is wrong, why,
// how to fix it). It only looks at the disk, the environment and the recipe
// catalogue it is given; it starts, downloads and changes nothing.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "profile/profile.hpp"
#include "recipes/catalog.hpp"

namespace kelno::chat {

struct PreflightProblem {
    std::string what;
    std::string why;
    std::string how;
};

struct PreflightReport {
    std::vector<PreflightProblem> problems;    // in the order found; empty when all is well
    std::optional<std::string> usable_recipe;  // the tier's first recipe, or the outside server's label
    std::string models_dir;                    // where the model files were sought
};

// Checks, in this order: the server program (llama/llama-server in the tool
// folder, KELNO_BIN_DIR when it holds a value), the tier's recipes (none at
// all, or each recipe whose model file is missing from `models_dir`), and
// whether the catalogue has any tier at all. Only existence is tested.
// Never fails.
PreflightReport preflight_check(profile::Tier tier, const recipes::Catalog& catalog,
                                const std::filesystem::path& models_dir);

// {"problems": [{"what", "why", "how"}...], "usable_recipe", "models_dir"}.
std::string preflight_report_json(const PreflightReport& report);

// The display name of an outside server: its model trimmed, or its address
// trimmed when the model is blank (which may leave it empty).
std::string external_engine_label(std::string_view model, std::string_view url);

}  // namespace kelno::chat
