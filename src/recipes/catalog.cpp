/*
 * Maps recipes.json and recipes.user.json onto the catalogue types, and loads, merges and saves
 * them. load_recipe_catalog takes the first existing candidate from find_recipes_json, parses it
 * through catalog_record, then lays over it any entries read through user_recipe_store_record.
 * record_measured_recipe goes the other way: it rereads the user file, replaces one entry and
 * writes the whole store back through user_recipe_store_json and write_recipe. Each record is
 * built once, on first use, in a function-local static, so records that nest others are built the
 * first time any of them is asked for.
 */
#include "recipes/catalog.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/paths.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/file_io.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"

namespace kelno::recipes {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCatalogName = "recipes.json";
// Read and written only in the data root, while the catalogue itself is searched for in several
// places.
constexpr std::string_view kUserRecipesName = "recipes.user.json";

// A recipe, with "kv" read as "kv_cache": the key is renamed before the
// record's table sees it, so both keys in one recipe meet as a repeated key.
struct RecipeReader {
    using type = Recipe;
    // The node is const, so the rename works on a copy, and only an object that holds "kv" pays
    // for it; any other node goes to read_record unchanged.
    bool read(json::detail::Cursor& c, const json::Node& n, Recipe& out) const {
        const auto& info = recipe_record().info();
        if (n.kind != json::Kind::Object || std::ranges::find(n.keys, "kv") == n.keys.end())
            return json::detail::read_record(c, n, info, &out);
        json::Node renamed = n;
        for (auto& key : renamed.keys) {
            if (key == "kv") key = "kv_cache";
        }
        return json::detail::read_record(c, renamed, info, &out);
    }
};

// Every asset name is required except the Vulkan one, which defaults to an empty string.
const json::Record<LlamaCppPin>& llama_pin_record() {
    static const auto r = json::record<LlamaCppPin>(
        "LlamaCppPin", {
                           json::field("repo", &LlamaCppPin::repo, json::required()),
                           json::field("release", &LlamaCppPin::release, json::required()),
                           json::field("asset_windows", &LlamaCppPin::asset_windows, json::required()),
                           json::field("asset_cudart", &LlamaCppPin::asset_cudart, json::required()),
                           json::field("asset_vulkan", &LlamaCppPin::asset_vulkan, json::or_default("")),
                           json::field("license", &LlamaCppPin::license, json::required()),
                       });
    return r;
}

// Each of the four values stays an empty optional when absent, so a catalogue may give any subset
// of them.
const json::Record<SamplingSection>& sampling_record() {
    static const auto r = json::record<SamplingSection>(
        "SamplingSection",
        {
            json::field("temperature", &SamplingSection::temperature, json::none_if_absent()),
            json::field("top_p", &SamplingSection::top_p, json::none_if_absent()),
            json::field("top_k", &SamplingSection::top_k, json::none_if_absent()),
            json::field("repeat_penalty", &SamplingSection::repeat_penalty, json::none_if_absent()),
        });
    return r;
}

// Recipes here are read through RecipeReader, so the "kv" spelling is accepted in the shipped
// catalogue.
const json::Record<ProfileRecipes>& profile_recipes_record() {
    static const auto r = json::record<ProfileRecipes>(
        "ProfileRecipes",
        {
            json::field("tier", &ProfileRecipes::tier, json::required()),
            json::field("llm", &ProfileRecipes::llm, json::required()),
            json::field("recipes", &ProfileRecipes::recipes, json::list(RecipeReader{}), json::required()),
        });
    return r;
}

// Measured recipes also go through RecipeReader and accept "kv" in the same way.
const json::Record<UserRecipeEntry>& user_recipe_entry_record() {
    static const auto r = json::record<UserRecipeEntry>(
        "UserRecipeEntry",
        {
            json::field("tier", &UserRecipeEntry::tier, json::required()),
            json::field("recipe", &UserRecipeEntry::recipe, RecipeReader{}, json::required()),
        });
    return r;
}

// Entries apply in file order, and the lookup goes by the map key, not ProfileRecipes::tier.
// Example: a tier holding [a.gguf, b.gguf] with measured entries b.gguf then c.gguf becomes
// [a.gguf, b.gguf (measured), c.gguf]; a second entry for c.gguf would then overwrite the appended
// one in place.
void merge_measured(Catalog& catalog, const UserRecipeStore& store) {
    for (const auto& entry : store.recipes) {
        auto tier = catalog.profiles.find(entry.tier);
        if (tier == catalog.profiles.end()) continue;
        auto& list = tier->second.recipes;
        auto same_file = std::ranges::find(list, entry.recipe.file, &Recipe::file);
        if (same_file != list.end())
            *same_file = entry.recipe;
        else
            list.push_back(entry.recipe);
    }
}

}  // namespace

// name, file, context and verified are required. kv_cache defaults to "f16", full_gpu and
// experimental to false, and recommended_for to empty. write_recipe writes the same fields in this
// same order.
const json::Record<Recipe>& recipe_record() {
    static const auto r = json::record<Recipe>(
        "Recipe", {
                      json::field("name", &Recipe::name, json::required()),
                      json::field("file", &Recipe::file, json::required()),
                      json::field("kv_cache", &Recipe::kv_cache, json::or_default("f16")),
                      json::field("context", &Recipe::context, json::required()),
                      json::field("full_gpu", &Recipe::full_gpu, json::or_default(false)),
                      json::field("verified", &Recipe::verified, json::required()),
                      json::field("tok_s", &Recipe::tok_s, json::none_if_absent()),
                      json::field("note", &Recipe::note, json::none_if_absent()),
                      json::field("measured_on", &Recipe::measured_on, json::none_if_absent()),
                      json::field("repo", &Recipe::repo, json::none_if_absent()),
                      json::field("source", &Recipe::source, json::none_if_absent()),
                      json::field("license", &Recipe::license, json::none_if_absent()),
                      json::field("quant", &Recipe::quant, json::none_if_absent()),
                      json::field("min_vram_gb", &Recipe::min_vram_gb, json::none_if_absent()),
                      json::field("recommended_for", &Recipe::recommended_for,
                                  json::or_default(std::vector<std::string>{})),
                      json::field("experimental", &Recipe::experimental, json::or_default(false)),
                      json::field("size_bytes", &Recipe::size_bytes, json::none_if_absent()),
                      json::field("sha256", &Recipe::sha256, json::none_if_absent()),
                      json::field("digest_verified", &Recipe::digest_verified, json::none_if_absent()),
                  });
    return r;
}

// Only llama_cpp is required. Without "profiles" the map is empty, so every recipes_for_tier call
// returns an empty span and merge_measured drops all measured entries.
const json::Record<Catalog>& catalog_record() {
    static const auto r = json::record<Catalog>(
        "Catalog",
        {
            json::field("llama_cpp", &Catalog::llama_cpp, llama_pin_record(), json::required()),
            json::field("profiles", &Catalog::profiles, json::map(profile_recipes_record()),
                        json::or_default(std::unordered_map<std::string, ProfileRecipes>{})),
            json::field("common_args", &Catalog::common_args, json::or_default(std::vector<std::string>{})),
            json::field("chat_template_kwargs", &Catalog::chat_template_kwargs,
                        json::or_default(nlohmann::json())),
            json::field("sampling", &Catalog::sampling, json::optional(sampling_record()),
                        json::none_if_absent()),
        });
    return r;
}

const json::Record<UserRecipeStore>& user_recipe_store_record() {
    static const auto r = json::record<UserRecipeStore>(
        "UserRecipeStore",
        {
            json::field("recipes", &UserRecipeStore::recipes, json::list(user_recipe_entry_record()),
                        json::or_default(std::vector<UserRecipeEntry>{})),
        });
    return r;
}

// The span points into the map entry's vector, so anything that changes that vector or erases the
// entry also ends the view.
std::span<const Recipe> Catalog::recipes_for_tier(profile::Tier tier) const {
    auto it = profiles.find(std::string(profile::tier_name(tier)));
    if (it == profiles.end()) return {};
    return it->second.recipes;
}

std::vector<fs::path> find_recipes_json() {
    const fs::path name{std::string(kCatalogName)};
    std::vector<fs::path> out{app_data_root() / name};
    if (const fs::path program = engine::program_dir(); !program.empty()) {
        out.push_back(program / "data" / name);
        out.push_back(program / name);
    }
    out.push_back(fs::path("data") / name);
    // These two are literal paths that do not use kCatalogName, so a rename of the catalogue file
    // has to change them too.
    out.emplace_back("../data/recipes.json");
    out.emplace_back("../../data/recipes.json");
    return out;
}

Result<UserRecipeStore> load_user_recipes(std::string_view text) {
    return json::read_text(text, user_recipe_store_record());
}

// The search stops at the first path that exists, even a folder or an unreadable file; later
// candidates are not tried.
Result<Catalog> load_recipe_catalog() {
    const auto candidates = find_recipes_json();
    auto chosen = std::ranges::find_if(candidates, path_exists);
    if (chosen == candidates.end())
        return fail("каталог рецептов не найден, искали: " + joined_paths(candidates));
    const fs::path& path = *chosen;

    auto text = read_text_file(path);
    if (!text) return fail("не удалось прочитать " + path.string() + ": " + text.error());
    auto catalog = json::read_text(*text, catalog_record());
    if (!catalog) return fail("не удалось разобрать " + path.string() + ": " + catalog.error());

    // Measurements are an extra: without a readable file the catalogue
    // stands as shipped.
    if (auto user_text = read_text_file(app_data_root() / std::string(kUserRecipesName))) {
        if (auto store = load_user_recipes(*user_text)) merge_measured(*catalog, *store);
    }
    return std::move(*catalog);
}

namespace {

// Writes exactly the fields that recipe_record reads, so a field added to Recipe must be added to
// both, or record_measured_recipe loses it when it rewrites the file.
void write_recipe(json::Writer& w, const Recipe& r) {
    w.begin_object();
    w.member("name", r.name);
    w.member("file", r.file);
    w.member("kv_cache", r.kv_cache);
    w.member("context", r.context);
    w.member("full_gpu", r.full_gpu);
    w.member("verified", r.verified);
    w.member("tok_s", r.tok_s);
    w.member("note", r.note);
    w.member("measured_on", r.measured_on);
    w.member("repo", r.repo);
    w.member("source", r.source);
    w.member("license", r.license);
    w.member("quant", r.quant);
    w.member("min_vram_gb", r.min_vram_gb);
    w.member("recommended_for", r.recommended_for);
    w.member("experimental", r.experimental);
    w.member("size_bytes", r.size_bytes);
    w.member("sha256", r.sha256);
    w.member("digest_verified", r.digest_verified);
    w.end_object();
}

}  // namespace

// kv_cache is always written under that name, never as "kv", so a rewritten file never holds the
// other spelling.
std::string user_recipe_store_json(const UserRecipeStore& store) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("recipes").begin_array();
    for (const UserRecipeEntry& e : store.recipes) {
        w.begin_object();
        w.member("tier", e.tier);
        w.key("recipe");
        write_recipe(w, e.recipe);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// A missing or malformed file starts an empty store, so the entries of a malformed file are
// replaced by this one entry alone.
Status record_measured_recipe(const fs::path& data_root, std::string_view tier, const Recipe& recipe) {
    const fs::path path = data_root / std::string(kUserRecipesName);
    UserRecipeStore store;
    if (auto text = read_text_file(path)) {
        if (auto read = load_user_recipes(*text)) store = std::move(*read);
    }
    // erase_if removes every match, so the pair is left with one entry at the end of the file.
    // Example: [T2/a, T3/a, T2/a] with a new T2/a gives [T3/a, T2/a (new)].
    std::erase_if(store.recipes,
                  [&](const UserRecipeEntry& e) { return e.tier == tier && e.recipe.file == recipe.file; });
    store.recipes.push_back(UserRecipeEntry{std::string(tier), recipe});
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec) return fail(os_error_text(ec.value()));
    auto written = atomic_write_file(path, user_recipe_store_json(store));
    // A failed flush of the folder comes after the rename: the new content
    // is in place.
    if (!written && !written.error().replaced()) return fail(os_error_text(written.error().error));
    return {};
}

}  // namespace kelno::recipes
