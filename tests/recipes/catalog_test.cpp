// The recipe catalogue: where recipes.json is looked for, how it is read, and
// how the measured recipes of recipes.user.json are laid over it.

#include "recipes/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/tool_paths.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::recipes {
namespace {

namespace fs = std::filesystem;
using profile::Tier;

constexpr const char* kPin =
    R"("llama_cpp": {"repo": "ggml-org/llama.cpp", "release": "b1", "asset_windows": "w.zip",
                     "asset_cudart": "c.zip", "license": "MIT"})";

// A catalogue whose only tier, T1, names `llm`: which file was read.
std::string catalog_naming(const std::string& llm) {
    // The llm text is spliced in verbatim. The UTF-8 case relies on this to place a lone byte
    // inside a JSON string.
    return std::string("{") + kPin + R"(, "profiles": {"T1": {"tier": "T1", "llm": ")" + llm +
           R"(", "recipes": []}}})";
}

// A recipe as recipes.json writes it, with `extra` members appended.
std::string recipe(const std::string& name, const std::string& file, const std::string& extra = "") {
    // Context and verified are always written because a recipe without verified is rejected.
    // `extra` goes straight after `"verified": false`, so it must start with a comma.
    return R"({"name": ")" + name + R"(", "file": ")" + file + R"(", "context": 4096, "verified": false)" +
           extra + "}";
}

// "name@file" of each recipe of `tier`, joined by spaces.
std::string names(const Catalog& c, Tier tier) {
    std::string out;
    for (const auto& r : c.recipes_for_tier(tier)) {
        if (!out.empty()) out += ' ';
        out += r.name + "@" + r.file;
    }
    return out;
}

// Every test gets its own data folder and runs three folders below it. This lets the loader's
// fixed search list be driven without touching the real working folder.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test before the working folder is changed, so a failed open
        // leaves nothing to restore.
        ASSERT_TRUE(appdata_.open("kelno-recipes"));
        // The relative candidates ("data", "../data", "../../data") must
        // land inside this test's folder.
        start_dir_ = fs::current_path();
        // With cwd at <dir>/a/b/c, "data" resolves to <dir>/a/b/c/data, "../data" to
        // <dir>/a/b/data and "../../data" to <dir>/a/data.
        cwd_ = appdata_.dir() / "a" / "b" / "c";
        fs::create_directories(cwd_);
        fs::current_path(cwd_);
    }
    void TearDown() override {
        // The original working folder is restored first so that later tests do not start inside
        // this test's folder.
        fs::current_path(start_dir_);
        appdata_.close();
    }

    // root() is the data root, the first place the loader looks for both recipes.json and
    // recipes.user.json.
    fs::path root() const { return appdata_.root(); }
    void write_catalog(const std::string& text) { test::write_file(root() / "recipes.json", text); }
    void write_user(const std::string& text) { test::write_file(root() / "recipes.user.json", text); }

    test::TempAppdata appdata_;
    fs::path start_dir_;
    fs::path cwd_;
};

TEST_F(CatalogTest, CandidatesAreSearchedInOrderAndAllNamedWhenNoneExists) {
    // A catalogue beside the test program would be found before the relative candidates. That
    // would change both the expected message and the winner of each step below, so the test
    // refuses to run in that case.
    ASSERT_FALSE(engine::program_dir().empty());
    const fs::path program = engine::program_dir();
    ASSERT_FALSE(fs::exists(program / "data" / "recipes.json") || fs::exists(program / "recipes.json"))
        << "a recipes.json beside the test program hides the relative candidates";

    auto missing = load_recipe_catalog();
    ASSERT_FALSE(missing);
    // The message lists every candidate in search order. The three relative candidates appear as
    // written, not resolved against the working folder.
    EXPECT_EQ(missing.error(), "каталог рецептов не найден, искали: " + (root() / "recipes.json").string() +
                                   ", " + (program / "data" / "recipes.json").string() + ", " +
                                   (program / "recipes.json").string() +
                                   ", data/recipes.json, ../data/recipes.json, ../../data/recipes.json");

    // Files placed from the last candidate to the first: each new one is
    // nearer the front and wins.
    const struct {
        // This is the file to create for the step, and the llm value that proves that file was the
        // one read.
        fs::path place;
        std::string llm;
    } steps[] = {
        {appdata_.dir() / "a" / "data" / "recipes.json", "from ../../data"},
        {appdata_.dir() / "a" / "b" / "data" / "recipes.json", "from ../data"},
        {cwd_ / "data" / "recipes.json", "from data"},
        {root() / "recipes.json", "from the data root"},
    };
    // Files written by earlier steps stay in place, so each step shows that the new file outranks
    // all the others. After step two, for example, both ../../data and ../data exist and "from
    // ../data" is read.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.llm);
        test::write_file(s.place, catalog_naming(s.llm));
        auto c = load_recipe_catalog();
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->profiles.at("T1").llm, s.llm);
    }

    // A folder in the first place is chosen all the same, and fails.
    fs::remove(root() / "recipes.json");
    // The data-file candidates written by the loop still exist. Even so, a directory standing at
    // the first candidate is taken and the load fails with a read error instead of falling through
    // to them.
    fs::create_directory(root() / "recipes.json");
    auto folder = load_recipe_catalog();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "не удалось прочитать " + (root() / "recipes.json").string() +
                                  ": Is a directory (os error 21)");
}

TEST_F(CatalogTest, UnreadableCataloguesNameTheFaultWithLineAndColumn) {
    // This is the opening brace plus the pin. Each case adds a `profiles` member so that only one
    // fault differs from a valid catalogue.
    const std::string pin = std::string("{") + kPin;
    const struct {
        const char* what;
        std::string text;
        std::string error;  // after "не удалось разобрать <path>: "
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + catalog_naming("x"), "expected value at line 1 column 1"},
        {"no llama_cpp", R"({"profiles": {}})", "missing field `llama_cpp` at line 1 column 16"},
        {"llama_cpp without release",
         R"({"llama_cpp": {"repo": "r", "asset_windows": "w", "asset_cudart": "c", "license": "l"}})",
         "missing field `release` at line 1 column 86"},
        {"recipe without verified",
         pin +
             R"(, "profiles": {"T2": {"tier": "T2", "llm": "x", "recipes": [{"name": "n", "file": "f", "context": 1}]}}})",
         "missing field `verified` at line 2 column 163"},
        {"negative context",
         pin +
             R"(, "profiles": {"T2": {"tier": "T2", "llm": "x", "recipes": [{"name": "n", "file": "f", "context": -1, "verified": true}]}}})",
         "invalid value: integer `-1`, expected u32 at line 2 column 163"},
        {"fractional context",
         pin +
             R"(, "profiles": {"T2": {"tier": "T2", "llm": "x", "recipes": [{"name": "n", "file": "f", "context": 1.5, "verified": true}]}}})",
         "invalid type: floating point `1.5`, expected u32 at line 2 column 164"},
        {"null full_gpu",
         pin + R"(, "profiles": {"T2": {"tier": "T2", "llm": "x", "recipes": [)" +
             recipe("n", "f", R"(, "full_gpu": null)") + "]}}}",
         "invalid type: null, expected a boolean at line 2 column 202"},
        {"kv and kv_cache",
         pin + R"(, "profiles": {"T2": {"tier": "T2", "llm": "x", "recipes": [)" +
             recipe("n", "f", R"(, "kv": "q8_0", "kv_cache": "f16")") + "]}}}",
         "duplicate field `kv_cache` at line 2 column 210"},
        {"profiles not an object", pin + R"(, "profiles": []})",
         "invalid type: sequence, expected a map at line 2 column 77"},
        {"text after the root", catalog_naming("x") + " x", "trailing characters at line 2 column 129"},
    };
    // Every case must fail, and each error carries the parse prefix and the full catalogue path
    // ahead of the message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_catalog(c.text);
        auto r = load_recipe_catalog();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "не удалось разобрать " + (root() / "recipes.json").string() + ": " + c.error);
    }

    // Bytes that are not UTF-8 get the read prefix, the same one the directory case gets, not the
    // parse prefix used above.
    write_catalog(catalog_naming("\xff"));
    auto not_utf8 = load_recipe_catalog();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), "не удалось прочитать " + (root() / "recipes.json").string() +
                                    ": содержимое не в кодировке UTF-8");
}

TEST_F(CatalogTest, DefaultsAliasesAndUnknownKeys) {
    // Only the pin: no tiers, no sampling, nothing else.
    write_catalog(std::string("{") + kPin + "}");
    // A catalogue holding only the pin is valid and leaves every optional part at its default.
    auto bare = load_recipe_catalog();
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->profiles.empty());
    EXPECT_FALSE(bare->sampling);
    EXPECT_TRUE(bare->common_args.empty());
    // An absent chat_template_kwargs is a JSON null, not an empty object.
    EXPECT_TRUE(bare->chat_template_kwargs.is_null());
    EXPECT_EQ(bare->llama_cpp.asset_vulkan, "");
    // Tiers missing from the catalogue yield an empty list rather than an error.
    for (Tier t : profile::kAllTiers) EXPECT_TRUE(bare->recipes_for_tier(t).empty());

    // A null section, a section holding only an unknown key, and no section at all all end in the
    // same place: no sampling values set.
    for (const char* sampling : {R"("sampling": null)", R"("sampling": {"extra": 1})", R"("x": 1)"}) {
        SCOPED_TRACE(sampling);
        write_catalog(std::string("{") + kPin + ", " + sampling + "}");
        auto c = load_recipe_catalog();
        ASSERT_TRUE(c) << c.error();
        // value_or lets one check cover both an absent section and a present section with nothing
        // set.
        const SamplingSection none = c->sampling.value_or(SamplingSection{});
        EXPECT_FALSE(none.temperature || none.top_p || none.top_k || none.repeat_penalty);
    }

    // T3 twice (the later wins), unknown keys at every level, "kv" for
    // "kv_cache", a null optional like an absent one.
    write_catalog(std::string("{") + kPin + R"(, "unknown": [1], "sampling": {"top_k": 40, "odd": true},
        "profiles": {
          "T3": {"tier": "T3", "llm": "first", "recipes": []},
          "T1": {"tier": "T1", "llm": "one", "x": {}, "recipes": [)" +
                  recipe("plain", "p.gguf", R"(, "y": null)") + ", " +
                  recipe("aliased", "a.gguf", R"(, "kv": "q8_0", "tok_s": null)") + ", " +
                  recipe("measured", "m.gguf", R"(, "kv_cache": "q4_0", "tok_s": 12.5)") + R"(]},
          "T3": {"tier": "whatever", "llm": "second", "recipes": [)" +
                  recipe("three", "t.gguf") + R"(]}}})");
    // The T3 key appears twice. The later value replaces the earlier one whole, recipes included.
    // Its inner "tier" text is not checked against the key.
    auto c = load_recipe_catalog();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->sampling->top_k, 40u);
    EXPECT_FALSE(c->sampling->temperature);
    EXPECT_EQ(c->profiles.at("T3").llm, "second");
    EXPECT_EQ(names(*c, Tier::T3), "three@t.gguf");
    // T4 is absent from the catalogue and gives an empty list.
    EXPECT_EQ(names(*c, Tier::T4), "");
    const auto t1 = c->recipes_for_tier(Tier::T1);
    ASSERT_EQ(names(*c, Tier::T1), "plain@p.gguf aliased@a.gguf measured@m.gguf");
    // A recipe with neither "kv" nor "kv_cache" gets f16. "kv" fills kv_cache, as "q8_0" shows at
    // index 1.
    EXPECT_EQ(t1[0].kv_cache, "f16");
    EXPECT_EQ(t1[1].kv_cache, "q8_0");
    EXPECT_EQ(t1[2].kv_cache, "q4_0");
    // A null tok_s reads the same as an absent one.
    EXPECT_EQ(t1[1].tok_s, std::nullopt);
    EXPECT_EQ(t1[2].tok_s, 12.5f);
    EXPECT_FALSE(t1[0].full_gpu || t1[0].experimental);
    EXPECT_TRUE(t1[0].recommended_for.empty());
}

TEST_F(CatalogTest, MeasuredRecipesReplaceInPlaceAppendOrAreAllIgnored) {
    write_catalog(std::string("{") + kPin + R"(, "profiles": {
        "T1": {"tier": "T1", "llm": "x", "recipes": [)" +
                  recipe("one", "o.gguf") + R"(]},
        "T2": {"tier": "T2", "llm": "x", "recipes": [)" +
                  recipe("A", "a.gguf") + ", " + recipe("B", "b.gguf") + ", " + recipe("C", "c.gguf") +
                  "]}}}");
    // The tier is written as raw text, so the cases can use tiers the catalogue lacks or spell
    // them in lowercase.
    auto entry = [](const std::string& tier, const std::string& name, const std::string& file,
                    const std::string& extra = "") {
        return R"({"tier": ")" + tier + R"(", "recipe": )" + recipe(name, file, extra) + "}";
    };
    auto store = [](std::initializer_list<std::string> entries) {
        std::string out = R"({"recipes": [)";
        bool first = true;
        for (const auto& e : entries) {
            out += (first ? "" : ", ") + e;
            first = false;
        }
        return out + "]}";
    };
    // User entries are matched by tier and exact file, never by name. A2 on a.gguf replaces A at
    // A's position, D on d.gguf is appended, and B.gguf counts as a new file because matching is
    // case sensitive. Any entry that fails to parse, like the one without verified, discards the
    // whole user file without failing the load.
    const struct {
        const char* what;
        std::optional<std::string> user;  // none: no recipes.user.json
        std::string t2;
    } cases[] = {
        {"no file", std::nullopt, "A@a.gguf B@b.gguf C@c.gguf"},
        {"a measured file replaces it in place", store({entry("T2", "B measured", "b.gguf")}),
         "A@a.gguf B measured@b.gguf C@c.gguf"},
        {"a new file is appended", store({entry("T2", "D", "d.gguf"), entry("T2", "A2", "a.gguf")}),
         "A2@a.gguf B@b.gguf C@c.gguf D@d.gguf"},
        {"the later of two entries wins", store({entry("T2", "B1", "b.gguf"), entry("T2", "B2", "b.gguf")}),
         "A@a.gguf B2@b.gguf C@c.gguf"},
        {"letter case makes another file", store({entry("T2", "big B", "B.gguf")}),
         "A@a.gguf B@b.gguf C@c.gguf big B@B.gguf"},
        {"tiers the catalogue lacks are ignored",
         store({entry("T9", "x", "b.gguf"), entry("t2", "x", "b.gguf"), entry("T5", "x", "x.gguf")}),
         "A@a.gguf B@b.gguf C@c.gguf"},
        {"one malformed entry voids the file",
         store({entry("T2", "B measured", "b.gguf"),
                R"({"tier": "T2", "recipe": {"name": "n", "file": "c.gguf", "context": 1}})"}),
         "A@a.gguf B@b.gguf C@c.gguf"},
        {"not JSON", "{\"recipes\": [", "A@a.gguf B@b.gguf C@c.gguf"},
        {"a repeated key", R"({"recipes": [], "recipes": []})", "A@a.gguf B@b.gguf C@c.gguf"},
    };
    // The user file is removed first so that the "no file" case, and every case after a failed
    // write, sees only its own store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root() / "recipes.user.json");
        if (c.user) write_user(*c.user);
        auto cat = load_recipe_catalog();
        ASSERT_TRUE(cat) << cat.error();
        EXPECT_EQ(names(*cat, Tier::T2), c.t2);
        // T1 must stay untouched in every case, since all user entries target other tiers.
        EXPECT_EQ(names(*cat, Tier::T1), "one@o.gguf");
    }

    // The measured recipe comes whole: nothing of the one it replaces stays.
    write_user(store({entry("T2", "B", "b.gguf", R"(, "tok_s": 31.5, "measured_on": "this machine")")}));
    auto cat = load_recipe_catalog();
    ASSERT_TRUE(cat) << cat.error();
    // Index 1 is B's original position, which the replacement keeps.
    const Recipe& b = cat->recipes_for_tier(Tier::T2)[1];
    EXPECT_EQ(b.tok_s, 31.5f);
    EXPECT_EQ(b.measured_on, "this machine");

    // Without tiers every entry is dropped.
    write_catalog(std::string("{") + kPin + "}");
    // With no tiers in the catalogue, the T2 entry still in the user file creates nothing.
    cat = load_recipe_catalog();
    ASSERT_TRUE(cat) << cat.error();
    EXPECT_TRUE(cat->profiles.empty());
}

// A measurement replaces the entry of the same tier and file, keeps the
// others, comes last, and is written in the file's full, stable form.
TEST_F(CatalogTest, MeasuredRecipeIsRecordedOncePerTierAndFile) {
    // Fields are set away from their defaults so the round trip below can show they are written
    // and read back.
    Recipe measured;
    measured.name = "m.gguf (автоподбор)";
    measured.file = "m.gguf";
    measured.kv_cache = "q8_0";
    measured.context = 16384;
    measured.tok_s = 24.5f;
    measured.note = "параметры профиля, скорость измерена проверкой";

    // The store already holds a T2 entry and a T3 entry for the same file m.gguf. Only the T2
    // entry shares both tier and file with the new measurement.
    write_user(R"({"recipes": [{"tier": "T2", "recipe": )" + recipe("old", "m.gguf") +
               R"(}, {"tier": "T3", "recipe": )" + recipe("other tier", "m.gguf") + "}]}");
    ASSERT_TRUE(record_measured_recipe(root(), "T2", measured));
    auto store = load_user_recipes(test::read_file(root() / "recipes.user.json"));
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->recipes.size(), 2u);
    EXPECT_EQ(store->recipes[0].recipe.name, "other tier");
    EXPECT_EQ(store->recipes[1].tier, "T2");
    // The whole recipe must survive being written and read back, not just its name.
    EXPECT_EQ(store->recipes[1].recipe, measured);

    // An unreadable store is replaced by the new entry alone.
    write_user("{\"recipes\": [");
    ASSERT_TRUE(record_measured_recipe(root(), "T1", measured));
    // Every field is written in a fixed order with two-space indents, absent optionals as null.
    // Text that is not ASCII is written as is.
    EXPECT_EQ(test::read_file(root() / "recipes.user.json"), R"x({
  "recipes": [
    {
      "tier": "T1",
      "recipe": {
        "name": "m.gguf (автоподбор)",
        "file": "m.gguf",
        "kv_cache": "q8_0",
        "context": 16384,
        "full_gpu": false,
        "verified": false,
        "tok_s": 24.5,
        "note": "параметры профиля, скорость измерена проверкой",
        "measured_on": null,
        "repo": null,
        "source": null,
        "license": null,
        "quant": null,
        "min_vram_gb": null,
        "recommended_for": [],
        "experimental": false,
        "size_bytes": null,
        "sha256": null,
        "digest_verified": null
      }
    }
  ]
})x");

    // A folder in the file's place: the system's message alone.
    fs::remove(root() / "recipes.user.json");
    // The directory at the file's path is given a child so it is not empty.
    fs::create_directories(root() / "recipes.user.json" / "x");
    const auto refused = record_measured_recipe(root(), "T1", measured);
    ASSERT_FALSE(refused);
    // Unlike load errors, the write error carries no prefix and no path.
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
}

#ifdef KELNO_SHIPPED_DATA_DIR
// The catalogue that ships with the program reads, names a model for every
// tier, and every recipe names a plain file in the models folder.
TEST_F(CatalogTest, TheShippedCatalogueCoversEveryTier) {
    // The shipped file is copied to the data root so it is found as the first candidate.
    const std::string shipped = test::read_file(fs::path(KELNO_SHIPPED_DATA_DIR) / "recipes.json");
    ASSERT_FALSE(shipped.empty());
    write_catalog(shipped);
    auto c = load_recipe_catalog();
    ASSERT_TRUE(c) << c.error();
    for (Tier t : profile::kAllTiers) {
        SCOPED_TRACE(std::string(profile::tier_name(t)));
        // at() throws for a missing tier, which fails the test with the tier named in the trace.
        const auto& entry = c->profiles.at(std::string(profile::tier_name(t)));
        EXPECT_NE(entry.llm.find('/'), std::string::npos);
        ASSERT_FALSE(entry.recipes.empty());
        for (const auto& r : entry.recipes) {
            // A recipe file must be a bare .gguf name, meaning a path with folders is not
            // accepted.
            EXPECT_TRUE(engine::is_bare_file_name(r.file) && r.file.ends_with(".gguf")) << r.file;
            EXPECT_GE(r.context, 4096u) << r.name;
        }
    }
}
#endif

}  // namespace
}  // namespace kelno::recipes
