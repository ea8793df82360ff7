// The capability registry: where capabilities.json is looked for and which
// copy wins, its reading rules and their texts, the validation, the judgement
// by tier, the report, the shipped file, and the capabilities_for_model
// command built on it.

#include "permissions/capability_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "chat/model_capabilities.hpp"
#include "engine/tool_paths.hpp"
#include "permissions/registry_files.hpp"
#include "profile/store.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::permissions {
namespace {

namespace fs = std::filesystem;
using profile::Tier;
using test::capability;
using test::registry_text;

// Each test gets its own appdata and registry sandbox. A session is opened only by tests that call
// sign_in.
class CapabilityRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-registry"));
        sandbox_.emplace(appdata_.dir(), app_);
    }
    void TearDown() override {
        session_.end();
        sandbox_.reset();
        appdata_.close();
    }

    void sign_in() { ASSERT_TRUE(session_.begin("u1")); }
    // Returns a null handle while signed out, so lookups can also run without an account.
    AccountHandle account() {
        auto scope = app_.account();
        return scope ? *scope : nullptr;
    }
    // The per-user copy, searched before every other place when someone is signed in.
    fs::path profile_file() const { return appdata_.root() / "users/u1/capabilities.json"; }
    // "../../data/capabilities.json" from the working folder.
    fs::path shipped_file() const { return appdata_.dir() / "data/capabilities.json"; }

    CommandResult capabilities_for_model() {
        return test::run_command(chat::model_capabilities_command_entries(), app_, "capabilities_for_model");
    }
    CommandResult capabilities_report(std::string args) {
        return test::run_command(chat::model_capabilities_command_entries(), app_, "capabilities_report",
                                 std::move(args));
    }

    App app_;
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
    std::optional<test::RegistrySandbox> sandbox_;
};

// Returns the ids in file order; the tests compare the first one.
std::vector<std::string> ids_of(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& c : r.capabilities) out.push_back(c.id);
    return out;
}

// The Russian report of the registry as JSON, or its error.
std::string error_or_report(const AccountScope* account) {
    // Uses tier T2 and the Russian texts: false selects Russian, as the report test shows.
    auto r = capabilities_report_rows(account, Tier::T2, false);
    return r ? capabilities_report_json(*r) : r.error();
}

TEST_F(CapabilityRegistryTest, NoRegistryNamesEveryPlaceSearched) {
    const fs::path program = engine::program_dir();
    ASSERT_FALSE(program.empty());
    // The two names beside the program come first, then the relative names, which are resolved
    // from the working folder.
    const std::string beside_program =
        (program / "data/capabilities.json").string() + ", " + (program / "capabilities.json").string();
    const std::string relative =
        "data/capabilities.json, ../data/capabilities.json, ../../data/capabilities.json";

    // Signed out, there is no profile copy, and KELNO_DATA_DIR is unset here, so the error lists
    // five places.
    auto r = load_capability_registry(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "реестр возможностей не найден, искали в: " + beside_program + ", " + relative);

    sign_in();
    test::ScopedEnv data_dir("KELNO_DATA_DIR", "/nowhere/kelno-data");
    r = load_capability_registry(account().get());
    ASSERT_FALSE(r);
    // Signed in, the profile copy leads. KELNO_DATA_DIR fits between the program folder and the
    // relative names, and it is listed even though its folder does not exist.
    EXPECT_EQ(r.error(), "реестр возможностей не найден, искали в: " + profile_file().string() + ", " +
                             beside_program + ", /nowhere/kelno-data/capabilities.json, " + relative);
}

TEST_F(CapabilityRegistryTest, TheFirstPlaceThatExistsDecides) {
    sign_in();
    const std::string one = registry_text({capability("one", "T1", true)});
    const std::string two = registry_text({capability("two", "T1", true)});
    const fs::path data_dir = appdata_.dir() / "env-data";
    test::ScopedEnv env("KELNO_DATA_DIR", data_dir.string());

    struct Case {
        const char* what;
        std::vector<std::pair<fs::path, std::optional<std::string>>> files;  // none: a folder
        std::string expected;  // the ids, or the start of the error
    };
    // Existence decides, not readability. A corrupt profile copy, or a folder named like the file,
    // stops the search with an error instead of falling through to the shipped copy. The folder
    // sits at the first relative name, so its error quotes that relative path.
    const std::vector<Case> cases{
        {"profile over shipped", {{profile_file(), one}, {shipped_file(), two}}, "one"},
        {"corrupt profile copy",
         {{profile_file(), "{"}, {shipped_file(), two}},
         "повреждён " + profile_file().string() + ": EOF while parsing an object at line 1 column 1"},
        {"data dir over relative", {{data_dir / "capabilities.json", one}, {shipped_file(), two}}, "one"},
        {"a folder in the way",
         {{sandbox_->work_dir() / "data/capabilities.json", std::nullopt}, {shipped_file(), two}},
         "не удалось прочитать data/capabilities.json: Is a directory (os error 21)"},
        {"only the shipped copy", {{shipped_file(), two}}, "two"},
    };
    for (const auto& c : cases) {
        for (const auto& [path, text] : c.files) {
            if (text)
                test::write_file(path, *text);
            else
                fs::create_directories(path);
        }
        auto r = load_capability_registry(account().get());
        EXPECT_EQ(r ? ids_of(*r).front() : r.error(), c.expected) << c.what;
        // Everything the case made is removed, so the next case sees only its own files.
        for (const auto& [path, text] : c.files) fs::remove_all(path);
    }
}

TEST(CapabilityRegistryText, ReadingRulesAndTheirTexts) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: reads
    };
    const std::string good = capability("a", "T2", false);
    // Errors carry the parser's line and column, and the loop below prefixes them with the damaged
    // label and the given name. With a bad tier before a missing name, the first fault in reading
    // order is reported, at column 91, before the second object is reached.
    const std::vector<Case> cases{
        {"no capabilities", R"({"other": 1})", "missing field `capabilities` at line 1 column 12"},
        {"no name", R"({"capabilities": [{"id": "a", "what": "w", "permission": "p", "min_tier": "T1"}]})",
         "missing field `name` at line 1 column 79"},
        {"null name",
         R"({"capabilities": [{"id": "a", "name": null, "what": "w", "permission": "p", "min_tier": "T1"}]})",
         "invalid type: null, expected a string at line 1 column 42"},
        {"lower-case tier",
         R"({"capabilities": [{"id": "a", "name": "n", "what": "w", "permission": "p", "min_tier": "t1"}]})",
         "unknown variant `t1`, expected one of `T1`, `T2`, `T3`, `T4`, `T5` at line 1 column 91"},
        {"tier beyond T5",
         "{\"capabilities\": [\n" + good + ",\n" +
             R"({"id": "b", "name": "n", "what": "w", "permission": "p", "min_tier": "T6"}]})",
         "unknown variant `T6`, expected one of `T1`, `T2`, `T3`, `T4`, `T5` at line 3 column 73"},
        {"a bad tier before a missing name",
         R"({"capabilities": [{"id": "a", "name": "n", "what": "w", "permission": "p", "min_tier": "T9"}, {"id": "b"}]})",
         "unknown variant `T9`, expected one of `T1`, `T2`, `T3`, `T4`, `T5` at line 1 column 91"},
        {"key twice", R"({"capabilities": [{"id": "a", "id": "b"}]})",
         "duplicate field `id` at line 1 column 34"},
        {"wrong type of flag",
         R"({"capabilities": [{"id": "a", "name": "n", "what": "w", "permission": "p", "min_tier": "T1", "verified": "yes"}]})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 110"},
        {"text after the root", registry_text({good}) + " x",
         "trailing characters at line 1 column " + std::to_string(registry_text({good}).size() + 2)},
        {"unknown keys and white space", "\n  {\"x\": [1], \"capabilities\": [" + good + "]}\n\n", ""},
    };
    // Trailing text: the space is at size+1 and the x at size+2, which is the column reported.
    for (const auto& c : cases) {
        auto r = parse_capability_registry(c.text, "reg.json");
        EXPECT_EQ(r ? std::string() : r.error(), c.error.empty() ? "" : "повреждён reg.json: " + c.error)
            << c.what;
    }

    // Absent optional keys take their defaults; the English texts stay empty.
    auto r = parse_capability_registry(registry_text({good}), "reg.json");
    ASSERT_TRUE(r) << r.error();
    Capability expected;
    expected.id = "a";
    expected.name = "Имя a";
    expected.what = "что a";
    expected.permission = "read";
    expected.min_tier = Tier::T2;
    EXPECT_EQ(r->capabilities, std::vector<Capability>{expected});
}

TEST(CapabilityRegistryRules, ValidationReportsTheFirstProblem) {
    // Sets only the fields that validation looks at here; the rest keep their defaults.
    auto cap = [](std::string id, bool verified = false, std::string evidence = "", std::string module = "") {
        Capability c;
        c.id = std::move(id);
        c.verified = verified;
        c.evidence = std::move(evidence);
        c.module = std::move(module);
        return c;
    };
    struct Case {
        const char* what;
        std::vector<Capability> list;
        std::string error;  // empty: valid
    };
    // The duplicate check runs before the empty-id check: two empty ids report a duplicate, while
    // one empty id reports a missing id. Among duplicates, the smallest id in byte order is named
    // with its count, so b, z, b, a, z, a, a gives a, 3 times. An id of blanks is not trimmed and
    // passes. Module names are trimmed and compared without case, a blank module counts as none,
    // and an unknown module is quoted untrimmed.
    const std::vector<Case> cases{
        {"empty list", {}, ""},
        {"two empty ids count as a duplicate", {cap(""), cap("")}, "возможность  описана 2 раз"},
        {"the smallest duplicated id in byte order",
         {cap("b"), cap("z"), cap("b"), cap("a"), cap("z"), cap("a"), cap("a")},
         "возможность a описана 3 раз"},
        {"no id", {cap("x"), cap("")}, "возможность без идентификатора"},
        {"an id of blanks passes", {cap(" ")}, ""},
        {"verified without evidence",
         {cap("x", true)},
         "возможность x помечена проверенной, но чем проверено не указано"},
        {"evidence without verification", {cap("x", false, "e")}, ""},
        {"whmcs in capitals with blanks", {cap("x", false, "", " WHMCS\t")}, ""},
        {"blank module", {cap("x", false, "", "  ")}, ""},
        {"unknown module quoted as written",
         {cap("x", false, "", " crm ")},
         "возможность x ссылается на неизвестный модуль  crm "},
        {"checks in file order",
         {cap("x", false, "", "crm"), cap("y", true)},
         "возможность x ссылается на неизвестный модуль crm"},
    };
    for (const auto& c : cases) {
        // The status's error is the first problem found.
        auto st = validate_capability_registry(c.list);
        EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.what;
    }
}

TEST_F(CapabilityRegistryTest, ReportJudgesEveryCapabilityInBothLanguages) {
    test::write_file(
        shipped_file(),
        registry_text({
            // at the tier and verified: available
            capability("at", "T2", true, R"(, "name_en": "At", "evidence_en": "checked")"),
            // above the tier, verified or not: not enough resources
            capability("above", "T3", false, R"(, "refusal": "Не могу.", "refusal_en": "I can't.")"),
            // not verified, no refusal: the made-up sentence; English evidence alone is no evidence
            capability("new", "T1", false, R"(, "what_en": "new thing", "evidence_en": "x")"),
            // only a Russian refusal: shown in the English report too
            capability("ru", "T1", false, R"(, "refusal": "Пока нет.")"),
        }));
    // The judgement at T2 works as follows. A verified capability at or below the tier is
    // available. One above the tier is short of resources, whether verified or not. One within the
    // tier but unverified is not built yet. A missing English text falls back to the Russian one.
    // With no refusal text, one is made from the name and the reason.
    auto en = capabilities_report_rows(nullptr, Tier::T2, true);
    ASSERT_TRUE(en) << en.error();
    EXPECT_EQ(
        capabilities_report_json(*en),
        R"({"tier":"T2","total":4,"available":1,"blocked":3,"verified":1,"rows":[)"
        R"({"id":"at","name":"At","what":"что at","available":true,"blocked_by":null,"refusal":null,"evidence":"checked","min_tier":"T2"},)"
        R"({"id":"above","name":"Имя above","what":"что above","available":false,"blocked_by":"Not enough resources","refusal":"I can't.","evidence":null,"min_tier":"T3"},)"
        R"({"id":"new","name":"Имя new","what":"new thing","available":false,"blocked_by":"Not built yet","refusal":"Имя new is not available: Not built yet","evidence":null,"min_tier":"T1"},)"
        R"({"id":"ru","name":"Имя ru","what":"что ru","available":false,"blocked_by":"Not built yet","refusal":"Пока нет.","evidence":null,"min_tier":"T1"}]})");

    auto ru = capabilities_report_rows(nullptr, Tier::T2, false);
    ASSERT_TRUE(ru) << ru.error();
    EXPECT_EQ(
        capabilities_report_json(*ru),
        R"({"tier":"T2","total":4,"available":1,"blocked":3,"verified":1,"rows":[)"
        R"({"id":"at","name":"Имя at","what":"что at","available":true,"blocked_by":null,"refusal":null,"evidence":"проверено","min_tier":"T2"},)"
        R"({"id":"above","name":"Имя above","what":"что above","available":false,"blocked_by":"Не хватает ресурсов","refusal":"Не могу.","evidence":null,"min_tier":"T3"},)"
        R"({"id":"new","name":"Имя new","what":"что new","available":false,"blocked_by":"Ещё не сделано","refusal":"Имя new недоступно: Ещё не сделано","evidence":null,"min_tier":"T1"},)"
        R"({"id":"ru","name":"Имя ru","what":"что ru","available":false,"blocked_by":"Ещё не сделано","refusal":"Пока нет.","evidence":null,"min_tier":"T1"}]})");

    // One tier lower the verified capability is short of resources too.
    auto t1 = capabilities_report_rows(nullptr, Tier::T1, false);
    ASSERT_TRUE(t1) << t1.error();
    EXPECT_EQ(t1->rows[0].blocked_by, "Не хватает ресурсов");

    // The report validates; an empty list is an empty report.
    test::write_file(shipped_file(),
                     registry_text({capability("a", "T1", true), capability("a", "T1", true)}));
    EXPECT_EQ(error_or_report(nullptr), "возможность a описана 2 раз");
    test::write_file(shipped_file(), registry_text({}));
    EXPECT_EQ(error_or_report(nullptr),
              R"({"tier":"T2","total":0,"available":0,"blocked":0,"verified":0,"rows":[]})");
}

TEST(ShippedCapabilityRegistry, ReadsAndPassesValidation) {
    // Reads the file from KELNO_SHIPPED_DATA_DIR instead of the sandbox copy, and uses its full
    // path as the name in messages.
    const fs::path file = fs::path(KELNO_SHIPPED_DATA_DIR) / "capabilities.json";
    auto r = parse_capability_registry(test::read_file(file), file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(validate_capability_registry(r->capabilities));
}

TEST_F(CapabilityRegistryTest, CapabilitiesForModelFollowTheEffectiveTier) {
    sign_in();
    // Rows keep the registry's order, and only unavailable rows carry a reason.
    test::write_file(shipped_file(), registry_text({
                                         capability("low", "T1", true),
                                         capability("top", "T5", true),
                                         capability("todo", "T1", false),
                                     }));
    // The fake machine rates T1.
    EXPECT_EQ(test::answer_text("detected", capabilities_for_model()),
              R"([{"id":"low","what":"что low","available":true},)"
              R"({"id":"top","what":"что top","available":false,"reason":"Не хватает ресурсов"},)"
              R"({"id":"todo","what":"что todo","available":false,"reason":"Ещё не сделано"}])");
    ASSERT_TRUE(profile::force_tier(app_.states.profile, *account(), Tier::T5));
    EXPECT_EQ(test::answer_text("forced", capabilities_for_model()),
              R"([{"id":"low","what":"что low","available":true},)"
              R"({"id":"top","what":"что top","available":true},)"
              R"({"id":"todo","what":"что todo","available":false,"reason":"Ещё не сделано"}])");
}

TEST_F(CapabilityRegistryTest, CapabilitiesReportAnswersInTheAskedLanguageForTheEffectiveTier) {
    // Signed out, the command refuses before any registry is read.
    EXPECT_EQ(test::error_text("signed out", capabilities_report(R"({"lang":"ru"})")),
              "требуется вход в Kelno");
    sign_in();
    test::write_file(shipped_file(), registry_text({capability("low", "T1", true, R"(, "name_en": "Low")"),
                                                    capability("top", "T5", true)}));
    // The fake machine rates T1; English only for "en".
    for (const auto& [args, name, blocked] :
         {std::tuple{R"({"lang":"en"})", "Low", "Not enough resources"},
          std::tuple{R"({"lang":"ru"})", "Имя low", "Не хватает ресурсов"},
          std::tuple{R"({"lang":"de"})", "Имя low", "Не хватает ресурсов"}}) {
        // Only the exact "en" gives English, and "de" falls back to Russian. Both capabilities are
        // verified, but only low fits T1.
        const std::string report = test::answer_text(args, capabilities_report(args));
        EXPECT_EQ(
            report.rfind(R"({"tier":"T1","total":2,"available":1,"blocked":1,"verified":2,"rows":[)", 0), 0u)
            << report;
        EXPECT_NE(report.find(std::string(R"("name":")") + name + '"'), std::string::npos) << report;
        EXPECT_NE(report.find(std::string(R"("blocked_by":")") + blocked + '"'), std::string::npos) << report;
    }
    // The lang key is required.
    EXPECT_FALSE(test::error_text("no language", capabilities_report("{}")).empty());
}

TEST_F(CapabilityRegistryTest, CapabilitiesForModelPassRegistryFaultsOn) {
    // Signed out: the login error, though there is no registry either.
    EXPECT_EQ(test::error_text("signed out", capabilities_for_model()), "требуется вход в Kelno");
    sign_in();
    struct Case {
        const char* what;
        std::string text;
        std::string answer;  // the error, or "<ok> " and the answer
    };
    // Each fault passes through the command unchanged. Duplicates give the validation error, and
    // bad JSON gives the parse error naming the relative path where the copy was found. An empty
    // list answers with an empty array.
    const std::vector<Case> cases{
        {"duplicate ids", registry_text({capability("a", "T1", true), capability("a", "T1", false)}),
         "возможность a описана 2 раз"},
        {"damaged", R"({"capabilities": 1})",
         "повреждён ../../data/capabilities.json: invalid type: integer `1`, expected a sequence at line 1 "
         "column 18"},
        {"empty list", registry_text({}), "<ok> []"},
    };
    for (const auto& c : cases) {
        // Overwrites the shipped copy for each case, so no earlier text remains.
        test::write_file(shipped_file(), c.text);
        EXPECT_EQ(test::error_or_answer(capabilities_for_model()), c.answer) << c.what;
    }
}

}  // namespace
}  // namespace kelno::permissions
