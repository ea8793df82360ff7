/*
 * Drives the settings commands through the fixture's run helper and checks both their answers and
 * the stored 'app' row. Covered are defaults on first read, normalising saves, merging a stale
 * page copy against the revision it was answered with, reset, the model_defaults section, export
 * and import, and refusal when signed out. row() reads the file through its own read-only
 * connection, so checks see what was written rather than the commands' kept state. Every answer
 * carries a revision; clearing SettingsPages bases makes old revisions unknown and their saves
 * refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "foundation/sqlite.hpp"
#include "platform/protected_file.hpp"
#include "settings/normalize.hpp"
#include "settings/page_sync.hpp"
#include "settings/store.hpp"
#include "settings_env.hpp"

namespace kelno::testing {
namespace {

using Json = nlohmann::json;

class SettingsCommandsTest : public SettingsTest {
protected:
    std::string row() {
        auto db = sqlite::Db::open(settings_db(), {.mode = sqlite::OpenMode::ReadOnly});
        if (!db) return "<no db>";
        auto st = db->prepare("SELECT value FROM app_settings WHERE key = 'app'");
        auto has = st->step();
        return has && *has ? st->column_text(0) : "<none>";
    }
    // Runs a command that must succeed and parses its answer.
    Json ok(std::string_view name, const Json& payload = Json::object()) {
        return test::parsed_answer<Json>(name, run(name, payload.dump()));
    }
    // error_or_answer returns the error text, or the answer when the call succeeded, so an
    // unexpected success shows up as a mismatch.
    std::string error(std::string_view name, const Json& payload = Json::object()) {
        return test::error_or_answer(run(name, payload.dump()));
    }
    Json save(Json settings) { return ok("settings_save", {{"settings", std::move(settings)}}); }
};

TEST_F(SettingsCommandsTest, GetOnANewAccountAnswersTheDefaultsInKeyOrder) {
    // The raw prefix pins the exact key order. It also fixes what the first answer holds for
    // external: engine "" and context 0, as in AppSettings{}.
    auto first = run("settings_get");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(
        first->starts_with(R"({"schema_version":1,"language":"ru","font_size":14,"active_model":null,)"
                           R"("active_runtime":null,"external":{"enabled":false,"engine":"","url":"",)"
                           R"("api_key":"","model":"","context":0},"engine_profiles":[],)"))
        << *first;
    // The first read on a new account creates the database and stores the default record.
    EXPECT_TRUE(fs::is_regular_file(settings_db()));
    EXPECT_EQ(row(), serialize_settings(AppSettings{}));

    // The answer is the record plus its revision.
    Json answer = Json::parse(*first);
    // Dropping revision from the answer leaves exactly the stored record.
    EXPECT_EQ(answer["revision"], settings_revision(AppSettings{}));
    answer.erase("revision");
    EXPECT_EQ(answer, Json::parse(serialize_settings(AppSettings{})));

    // The second read answers engine "llama.cpp" and context 32768 for external, unlike the first
    // answer's empty values.
    Json second = ok("settings_get");
    EXPECT_EQ(second["external"]["engine"], "llama.cpp");
    EXPECT_EQ(second["external"]["context"], 32768);
}

TEST_F(SettingsCommandsTest, SaveNormalisesAndRefusesUnreadableRecords) {
    Json s = ok("settings_get");
    // font_size 17 comes back as 14 and "think" as "plan"; "light" is kept. The stored row equals
    // the answer without its revision.
    s["font_size"] = 17;
    s["agent_mode"] = "think";
    s["design"] = "light";
    Json saved = save(s);
    EXPECT_EQ(saved["font_size"], 14);
    EXPECT_EQ(saved["agent_mode"], "plan");
    EXPECT_EQ(saved["design"], "light");
    saved.erase("revision");
    EXPECT_EQ(Json::parse(row()), saved);

    const std::string before = row();
    // A record missing rag.top_k or the voice section, a payload with no settings key, and a
    // string in its place are each refused with the exact text below. None of them changes the
    // row.
    Json no_top_k = saved;
    no_top_k["rag"].erase("top_k");
    Json no_voice = saved;
    no_voice.erase("voice");
    const std::pair<Json, std::string> refused[] = {
        {{{"settings", no_top_k}},
         "invalid args `settings` for command `settings_save`: missing field `top_k`"},
        {{{"settings", no_voice}},
         "invalid args `settings` for command `settings_save`: missing field `voice`"},
        {Json::object(),
         "invalid args `settings` for command `settings_save`: command settings_save missing required key "
         "settings"},
        {{{"settings", "x"}},
         "invalid args `settings` for command `settings_save`: invalid type: string \"x\", expected struct "
         "AppSettings"},
    };
    for (const auto& [payload, text] : refused) EXPECT_EQ(error("settings_save", payload), text);
    EXPECT_EQ(row(), before);
}

TEST_F(SettingsCommandsTest, SaveWithoutRevisionReplacesTheWholeRecord) {
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.rag.top_k = 9;
        return Status{};
    }));
    // This record carries no revision. The rag section is absent, so top_k comes back as its
    // default 6, not the stored 9.
    Json s = Json::parse(serialize_settings(AppSettings{}));
    s.erase("rag");
    s["close_to_tray"] = true;
    Json saved = save(s);
    EXPECT_EQ(saved["rag"]["top_k"], 6);
    EXPECT_EQ(saved["close_to_tray"], true);
}

TEST_F(SettingsCommandsTest, AStaleRecordKeepsChangesItDidNotMake) {
    // This copy's revision is what later saves are merged against.
    Json page = ok("settings_get");  // the page's copy
    // Others store their changes meanwhile.
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.voice.enabled = s.voice.auto_load = true;
        s.active_model = "qwen";
        return Status{};
    }));
    // Only design differs from the copy, so only design is taken. The voice and active_model
    // values stored meanwhile survive.
    page["design"] = "cyberpunk";
    Json saved = save(page);
    EXPECT_EQ(saved["design"], "cyberpunk");
    EXPECT_EQ(saved["voice"]["enabled"], true);
    EXPECT_EQ(saved["active_model"], "qwen");

    // The next save starts from the answer the page adopted: putting the
    // design back is a change against that copy, so it is taken.
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.agent_mode = "plan";
        return Status{};
    }));
    // saved carries the revision of the answer it came from. Against that copy, "dark" is a change
    // and is applied, while the agent_mode stored meanwhile is kept.
    saved["design"] = "dark";
    saved["font_size"] = 16;
    Json again = save(saved);
    EXPECT_EQ(again["design"], "dark");
    EXPECT_EQ(again["font_size"], 16);
    EXPECT_EQ(again["agent_mode"], "plan");
    EXPECT_EQ(again["active_model"], "qwen");

    // A revision nobody answered is refused and changes nothing.
    const std::string before = row();
    Json unknown = again;
    // The page never got "0000" in an answer, so the save is refused with kStaleSettings and the
    // row stays.
    unknown["revision"] = "0000";
    unknown["design"] = "light";
    EXPECT_EQ(error("settings_save", {{"settings", unknown}}), kStaleSettings);
    EXPECT_EQ(row(), before);
}

TEST_F(SettingsCommandsTest, ResetAnswersTheDefaultsAsWritten) {
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.language = "en";
        s.external.api_key = "k";
        return Status{};
    }));
    // The answer minus revision equals the serialised defaults, which is also what the row holds.
    // The next read answers "llama.cpp" and an empty api key.
    Json reset = ok("settings_reset");
    reset.erase("revision");
    EXPECT_EQ(reset, Json::parse(serialize_settings(AppSettings{})));
    EXPECT_EQ(row(), serialize_settings(AppSettings{}));
    EXPECT_EQ(ok("settings_get")["external"]["engine"], "llama.cpp");
    EXPECT_EQ(ok("settings_get")["external"]["api_key"], "");
}

TEST_F(SettingsCommandsTest, ModelDefaultsReplaceOnlyTheirSection) {
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.design = "web20";
        s.rag.top_k = 3;
        return Status{};
    }));
    // minContext 100 is answered as 512. The answer uses camelCase keys, and design and rag.top_k
    // elsewhere in the record are untouched.
    auto saved = run("model_defaults_save", R"({"defaults":{"minContext":100}})");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(
        *saved,
        R"({"minContext":512,"guard":"balanced","customLimitGb":8.0,"jitEnabled":true,"jitIdleMinutes":60})");
    EXPECT_EQ(run("model_defaults_get").value(), *saved);
    auto s = load_settings().value();
    EXPECT_EQ(s.design, "web20");
    EXPECT_EQ(s.rag.top_k, 3u);

    // The snake_case key min_context is accepted as input. With guard "strict", the answer holds
    // minContext 16384.
    EXPECT_EQ(ok("model_defaults_save", {{"defaults", {{"min_context", 4096}, {"guard", "strict"}}}}),
              Json::parse(R"({"minContext":16384,"guard":"strict","customLimitGb":8.0,"jitEnabled":true,
                              "jitIdleMinutes":60})"));
    // A wrong type inside defaults and a missing defaults key are each refused with the exact text
    // below.
    EXPECT_EQ(error("model_defaults_save", {{"defaults", {{"jitEnabled", "yes"}}}}),
              "invalid args `defaults` for command `model_defaults_save`: invalid type: string \"yes\", "
              "expected a boolean");
    EXPECT_EQ(
        error("model_defaults_save"),
        "invalid args `defaults` for command `model_defaults_save`: command model_defaults_save missing "
        "required key defaults");
}

TEST_F(SettingsCommandsTest, ExportThenImportRoundTrips) {
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        // The fields in order are enabled, engine, url, api_key, model and context.
        s.external = {true, "vllm", "http://h", "sk-key", "m", 4096};
        s.voice.phonon.voice.reset();
        s.enabled_skills = {"a"};
        s.model_defaults.custom_limit_gb = 2.5f;
        return Status{};
    }));
    const AppSettings before = load_settings().value();

    // The export answers a JSON string holding pretty-printed text. It starts with format, version
    // 1 and exported_at_unix, and its api_key is blank.
    Json exported = ok("settings_export");
    ASSERT_TRUE(exported.is_string());
    const std::string text = exported.get<std::string>();
    EXPECT_TRUE(
        text.starts_with("{\n  \"format\": \"kelno-settings\",\n  \"version\": 1,\n  \"exported_at_unix\": "))
        << text;
    EXPECT_TRUE(text.ends_with("\n}"));
    EXPECT_NE(text.find("\"api_key\": \"\""), std::string::npos);
    EXPECT_EQ(text.find("sk-key"), std::string::npos);
    EXPECT_NE(text.find("\"phonon\": {\n        \"enabled\": false,"), std::string::npos) << text;
    // Empty lists stay on their key's line.
    EXPECT_NE(text.find("\n    \"engine_profiles\": [],\n"), std::string::npos) << text;

    // Importing the export restores every field except the api key, which stays empty.
    Json imported = ok("settings_import", {{"json", text}});
    AppSettings want = before;
    want.external.api_key.clear();
    imported.erase("revision");
    EXPECT_EQ(imported, Json::parse(serialize_settings(want)));
    EXPECT_EQ(load_settings().value(), want);
}

// The backup is format version 0 and lacks rag.
TEST_F(SettingsCommandsTest, ImportTakesAllButIdentityAndRefusesOtherFiles) {
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.user = {"me", "Я"};
        s.active_model = "mine";
        return Status{};
    }));
    AppSettings other;
    other.user = {"them", "Они"};
    other.active_model = "theirs";
    other.active_runtime = "rt";
    other.design = "light";
    other.external.api_key = "leaked";
    Json backup = {
        {"format", "kelno-settings"}, {"version", 0}, {"settings", Json::parse(serialize_settings(other))}};
    backup["settings"].erase("rag");
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.rag.top_k = 3;
        return Status{};
    }));

    // The current account's user, active_model and active_runtime are kept: active_runtime stays
    // null despite the backup's "rt". The api key is blanked, and rag takes its defaults rather
    // than the current 3.
    Json got = ok("settings_import", {{"json", backup.dump()}});
    EXPECT_EQ(got["design"], "light");
    EXPECT_EQ(got["user"], Json({{"login", "me"}, {"display_name", "Я"}}));
    EXPECT_EQ(got["active_model"], "mine");
    EXPECT_EQ(got["active_runtime"], nullptr);
    EXPECT_EQ(got["external"]["api_key"], "");
    EXPECT_EQ(got["rag"]["top_k"], 6);  // absent from the backup: its default

    const std::string before = row();
    auto with = [&](const char* key, Json value) {
        Json b = backup;
        b[key] = std::move(value);
        return b.dump();
    };
    const std::string prefix = "это не резервная копия Kelno: ";
    // Versions above 1 are refused. The format must match exactly (no trailing space, same case),
    // and a version must be a non-negative integer. Matching is by prefix because the column
    // numbers depend on the dumped text.
    const std::pair<std::string, std::string> refused[] = {
        {with("version", 2), "резервная копия новее этой версии Kelno (формат 2)"},
        {with("format", "kelno-settings "), "в файле другой формат резервной копии"},
        {with("format", "Kelno-Settings"), "в файле другой формат резервной копии"},
        {with("version", -1), prefix + "invalid value: integer `-1`, expected u32 at line 1 column "},
        {with("version", 1.5), prefix + "invalid type: floating point `1.5`, expected u32 at line 1 column "},
        {R"({"format":"kelno-settings","version":1})",
         prefix + "missing field `settings` at line 1 column 39"},
        {R"(["kelno-settings",1])",
         prefix + "invalid length 2, expected struct Import with 3 elements at line 1 column 20"},
        {"{}", prefix + "missing field `format` at line 1 column 2"},
        {"", prefix + "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, want] : refused) {
        auto r = run("settings_import", Json({{"json", text}}).dump());
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    }
    // No refused import changes the row.
    EXPECT_EQ(row(), before);
}

TEST_F(SettingsCommandsTest, ImportThatMovesTheBillingAddressDropsItsCredentials) {
    // A credentials file stored next to the settings for the billing address in whmcs.url.
    const fs::path creds = profile() / "whmcs-credentials.dpapi";
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.whmcs.url = "https://billing.example";
        return Status{};
    }));
    ASSERT_TRUE(platform::write_protected_file(creds, R"({"identifier":"id","secret":"s"})",
                                               {.purpose = "whmcs-credentials", .account = ""}));

    AppSettings backup_settings = load_settings().value();
    backup_settings.design = "light";
    // backup_settings is serialised at call time, so each import sees the url set just before it.
    auto backup = [&] {
        return Json({{"format", "kelno-settings"},
                     {"version", 1},
                     {"settings", Json::parse(serialize_settings(backup_settings))}})
            .dump();
    };
    // Same address (up to the trailing slash normalisation): credentials stay.
    backup_settings.whmcs.url = "https://billing.example/";
    ASSERT_TRUE(run("settings_import", Json({{"json", backup()}}).dump()));
    EXPECT_TRUE(fs::exists(creds));

    // A different address removes the credentials file and is itself stored.
    backup_settings.whmcs.url = "https://elsewhere.example";
    ASSERT_TRUE(run("settings_import", Json({{"json", backup()}}).dump()));
    EXPECT_FALSE(fs::exists(creds));
    EXPECT_EQ(load_settings().value().whmcs.url, "https://elsewhere.example");
}

// The reads keep their connection and record between calls; whatever writes
// the settings, and however, the next read answers what is stored.
TEST_F(SettingsCommandsTest, ReadsAnswerWhatAnyWriterStoredLast) {
    auto read_design = [&] { return ok("settings_get")["design"].get<std::string>(); };
    // Writes through a separate connection opened with foreign_keys off, bypassing the commands.
    auto write_row = [&](const std::string& design) {
        // Another program (the console companion, say) with its own connection.
        AppSettings s = load_settings().value();
        s.design = design;
        auto db = sqlite::Db::open(settings_db(), {.foreign_keys = false});
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(
            db->execute("UPDATE app_settings SET value = ?1 WHERE key = 'app'", serialize_settings(s)));
    };
    // Writers in turn: update_settings, a direct row write, a page save, a reset (design back to
    // "dark"), a file swap, and deleting the file. The swap copies the web20 database, stores
    // "light", then renames the copy over it, so "web20" must be read.
    const std::pair<std::string, std::function<void()>> writers[] = {
        {"light",
         [&] {
             ASSERT_TRUE(update_settings([](AppSettings& s) {
                 s.design = "light";
                 return Status{};
             }));
         }},
        {"web20", [&] { write_row("web20"); }},
        {"cyberpunk",
         [&] {
             Json page = ok("settings_get");
             page["design"] = "cyberpunk";
             save(page);
         }},
        {"dark", [&] { ok("settings_reset"); }},
        {"web20",
         [&] {
             // The file replaced by another one (a restored copy).
             write_row("web20");
             fs::copy_file(settings_db(), settings_db().string() + ".copy");
             ASSERT_TRUE(update_settings([](AppSettings& s) {
                 s.design = "light";
                 return Status{};
             }));
             fs::rename(settings_db().string() + ".copy", settings_db());
         }},
        {"dark", [&] { fs::remove(settings_db()); }},
    };
    for (const auto& [design, write] : writers) {
        ASSERT_EQ(read_design(), read_design());  // the second read is the kept one
        write();
        // The read must see the new value even though the previous read was the kept one.
        EXPECT_EQ(read_design(), design);
        // model_defaults_get must also follow whatever record is stored last.
        EXPECT_EQ(ok("model_defaults_get"),
                  Json::parse(serialize_model_defaults(load_settings()->model_defaults)));
    }

    // Another account reads its own record; a signed-out one reads nothing.
    sign_out();
    EXPECT_EQ(error("settings_get"), "требуется вход в Kelno");
    // Account u2 reads its own record, not u1's.
    sign_in("u2");
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.design = "light";
        return Status{};
    }));
    EXPECT_EQ(read_design(), "light");
}

// Two saves of one copy of the page: the second takes only what it changed,
// so the first one's change stays, however the reads in between were served.
TEST_F(SettingsCommandsTest, TwoSavesOfOneCopyKeepBothChanges) {
    const Json page = ok("settings_get");
    Json first = page;
    first["design"] = "light";
    // The first save of the copy changes design.
    EXPECT_EQ(save(first)["design"], "light");
    EXPECT_EQ(ok("settings_get")["design"], "light");

    // Taken from the same page copy, this record still holds the old design. Only font_size
    // differs from that copy, so design "light" survives.
    Json second = page;
    second["font_size"] = 16;
    Json saved = save(second);
    EXPECT_EQ(saved["design"], "light");
    EXPECT_EQ(saved["font_size"], 16);
    Json read = ok("settings_get");
    EXPECT_EQ(read, saved);

    // A copy answered before a restart is refused and changes nothing.
    const std::string before = row();
    // Emptying the answered copies makes the page's revision unknown, as after a restart.
    app_.state<settings::SettingsPages>().bases.clear();
    Json old = page;
    old["agent_mode"] = "plan";
    EXPECT_EQ(error("settings_save", {{"settings", old}}), kStaleSettings);
    EXPECT_EQ(row(), before);
    EXPECT_EQ(ok("settings_get"), read);
}

TEST_F(SettingsCommandsTest, NobodySignedInEveryCommandRefusesAndCreatesNothing) {
    sign_out();
    // A full, valid record, so only the sign-in check can refuse it.
    const Json valid = Json::parse(serialize_settings(AppSettings{}));
    const std::pair<const char*, Json> calls[] = {
        {"settings_get", Json::object()},
        {"settings_save", {{"settings", valid}}},
        {"settings_reset", Json::object()},
        {"model_defaults_get", Json::object()},
        {"model_defaults_save", {{"defaults", Json::object()}}},
        {"settings_export", Json::object()},
        {"settings_import", {{"json", "{}"}}},
    };
    // All seven commands refuse with the same text.
    for (const auto& [name, payload] : calls)
        EXPECT_EQ(error(name, payload), "требуется вход в Kelno") << name;
    // The argument is read first.
    EXPECT_EQ(
        error("settings_save", {{"settings", 1}}),
        "invalid args `settings` for command `settings_save`: invalid type: integer `1`, expected struct "
        "AppSettings");
    // No Kelno folder appears under dir_, so nothing was written.
    EXPECT_FALSE(fs::exists(dir_ / "Kelno"));
}

}  // namespace
}  // namespace kelno::testing
