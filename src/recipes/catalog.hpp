#pragma once
// The recipe catalogue: for each hardware tier, the local models the program
// offers and how each is launched, with the default sampling values of chat
// and agent turns.
//
// It is read from the shipped recipes.json; the recipes that the model probe
// measured on this machine (recipes.user.json in the data root) are laid
// over it. Both files are shared by every account of the machine. The
// catalogue is a value: load_recipe_catalog reads both files anew on every
// call and nothing is kept between calls, so an edited file takes effect at
// the next call.
//
// Reading rules of both files (text form of foundation/json): keys in any
// order, unknown keys skipped, a key given twice in one record makes the
// whole file unreadable, optional fields may be absent or null, fields with
// a default take it when absent (null only where the type admits it), a
// required field absent or a value of the wrong type makes the file
// unreadable, and only white space may follow the root object. Within
// "profiles" a tier may appear twice: the later entry wins.
//
// A recipe's "kv_cache" may be written "kv"; giving both is a repeated key.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "profile/profile.hpp"

namespace kelno::recipes {

// One launch recipe, its fields in the order they are written.
struct Recipe {
    std::string name;  // launch problems name the recipe by it
    std::string file;  // the model file's name in the models folder
    std::string kv_cache = "f16";
    std::uint32_t context = 0;  // tokens
    bool full_gpu = false;
    bool verified = false;
    std::optional<float> tok_s;  // measured generation speed
    std::optional<std::string> note;
    std::optional<std::string> measured_on;
    std::optional<std::string> repo;
    std::optional<std::string> source;
    std::optional<std::string> license;
    std::optional<std::string> quant;
    std::optional<float> min_vram_gb;
    std::vector<std::string> recommended_for;
    bool experimental = false;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<bool> digest_verified;

    bool operator==(const Recipe&) const = default;
};

// One entry of "profiles".
struct ProfileRecipes {
    std::string tier;             // as written; lookups go by the entry's key
    std::string llm;              // the hub repository of the tier's language model
    std::vector<Recipe> recipes;  // in order of preference
};

// The pinned llama.cpp release of the catalogue (kept, not used here).
struct LlamaCppPin {
    std::string repo;
    std::string release;
    std::string asset_windows;
    std::string asset_cudart;
    std::string asset_vulkan;
    std::string license;
};

// Default sampling values; each may be absent.
struct SamplingSection {
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<float> repeat_penalty;
};

struct Catalog {
    LlamaCppPin llama_cpp;
    std::unordered_map<std::string, ProfileRecipes> profiles;  // by tier text, "T1" .. "T5"
    std::vector<std::string> common_args;
    nlohmann::json chat_template_kwargs;  // null when absent
    std::optional<SamplingSection> sampling;

    // The recipes of `tier` in catalogue order; empty when "profiles" has no
    // entry under its text. The view lives as long as the catalogue.
    std::span<const Recipe> recipes_for_tier(profile::Tier tier) const;
};

// One measured recipe of recipes.user.json.
struct UserRecipeEntry {
    std::string tier;  // the tier text it was measured under
    Recipe recipe;
};

struct UserRecipeStore {
    std::vector<UserRecipeEntry> recipes;  // in file order
};

const json::Record<Recipe>& recipe_record();
const json::Record<Catalog>& catalog_record();
const json::Record<UserRecipeStore>& user_recipe_store_record();

// Where recipes.json is looked for, in this order: the data root, the
// program folder's "data", the program folder, then "data", "../data" and
// "../../data" relative to the working folder. The two program-folder
// entries are left out when the program's folder is unknown. Touches no file.
std::vector<std::filesystem::path> find_recipes_json();

// The first candidate that exists (a file or a folder, links followed), read
// and parsed, with the measured recipes of recipes.user.json merged in: a
// measured recipe replaces, in its place, the first recipe of its tier with
// the same file (byte for byte), or is appended to the tier; entries for a
// tier the catalogue lacks are dropped. A recipes.user.json that is missing,
// unreadable or malformed (one bad entry is enough) adds nothing, silently.
// Errors:
//   "каталог рецептов не найден, искали: <every candidate, joined by ", ">"
//   "не удалось прочитать <path>: <cause>"  (a folder, no access, not UTF-8)
//   "не удалось разобрать <path>: <reader's message with line and column>"
Result<Catalog> load_recipe_catalog();

// Parses the text of a recipes.user.json (the caller reads the file).
Result<UserRecipeStore> load_user_recipes(std::string_view text);

// The store as recipes.user.json holds it: pretty-printed with two spaces,
// each entry's "tier" then "recipe", every recipe key in declaration order
// with absent values as null.
std::string user_recipe_store_json(const UserRecipeStore& store);

// Keeps one measurement in <data_root>/recipes.user.json: the file is read
// (missing, unreadable or malformed counts as empty), the entries of the same
// tier text and recipe file are dropped, the new one appended, and the file
// replaced atomically (its folder created first). Errors: the file system's
// message alone.
Status record_measured_recipe(const std::filesystem::path& data_root, std::string_view tier,
                              const Recipe& recipe);

}  // namespace kelno::recipes
