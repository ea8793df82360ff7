// Outside servers: engine profiles and their keys through the page's
// commands, the address rules, which server is in use, and the model-list
// probe against a canned server on loopback.

#include "engine/external_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "engine/engine_profiles.hpp"
#include "engine/external_commands.hpp"
#include "net/http_client.hpp"
#include "net/support.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"
#include "support/command_call.hpp"
#include "support/test_session.hpp"

namespace kelno::test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Fixture that opens a temporary app-data folder and signs in user "u1" before each test, and
// undoes both in reverse order afterwards. The helpers reach the signed-in account's scope through
// app, so they are only usable while the session is open.
class ExternalEngineTest : public ::testing::Test {
protected:
    // ASSERT here stops the test before its body if either step fails, so no body runs without a
    // signed-in account.
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-external"));
        ASSERT_TRUE(session_.begin("u1"));
    }
    // The session ends before the folder closes, the reverse of the order in SetUp.
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    // Dereferences the account result twice, so it is only valid between SetUp and the point where
    // a test ends the session.
    AccountScope& scope() { return **app.account(); }
    const UserPaths& paths() { return scope().paths(); }
    // The key store's file under the profile folder; tests check whether it exists and that no
    // plain key appears in its bytes.
    fs::path key_file() { return paths().profile_dir / "engine-keys.dpapi"; }

    // Runs one command from the external-engine command list, with the payload serialised to JSON
    // text, and returns the raw result so that refusals can be inspected.
    CommandResult call(std::string_view name, const Json& payload = Json::object()) {
        return run_command(engine::external_command_entries(), app, name, payload.dump());
    }
    // Like call, but parses the answer as JSON; meant for commands that are expected to succeed.
    Json ok(std::string_view name, const Json& payload = Json::object()) {
        return parsed_answer<Json>(name, call(name, payload));
    }
    // Writes the external-server section straight into the settings, without the commands, so a
    // test can set up the state that the save and apply commands then read. Returning an empty
    // Status accepts the change.
    void set_external(settings::ExternalServer external) {
        ASSERT_TRUE(settings::update_settings(scope(), [&](settings::AppSettings& s) {
            s.external = external;
            return Status{};
        }));
    }
    settings::AppSettings stored() { return *settings::load_settings(scope()); }

    // Declared before session_, which is built with a reference to it, so app is constructed first
    // and destroyed last.
    App app;
    TempAppdata appdata_;
    TestSession session_{app};
};

TEST(EngineUrl, StoredFormAndRefusals) {
    struct Case {
        std::string in;
        std::string out;  // the stored address, or the error
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:1234/api/v1", "http://127.0.0.1:1234/api"},
        {"http://127.0.0.1:8080/v1/v1", "http://127.0.0.1:8080/v1"},
        {"HTTP://LocalHost:80/Models//", "http://localhost/Models"},
        {"https://example.org:443/", "https://example.org"},
        {"https://example.org:8443/v1//", "https://example.org:8443"},
        {"http://a\tb/", "адрес содержит управляющие символы"},
        {"http://ab/\x7f", "адрес содержит управляющие символы"},
        {"http://ab/\xc2\x85", "адрес содержит управляющие символы"},
        {"http://user:pw@127.0.0.1/", "адрес не должен содержать логин или пароль"},
        {"http://user@127.0.0.1/", "адрес не должен содержать логин или пароль"},
        {"http://:pw@127.0.0.1/", "адрес не должен содержать логин или пароль"},
        {"http://user@127.0.0.1/?x", "адрес не должен содержать логин или пароль"},
        {"http://127.0.0.1:8080/?", "адрес не должен содержать query или fragment"},
        {"http://127.0.0.1:8080/#", "адрес не должен содержать query или fragment"},
        {"http://127.0.0.1:8080/v1?model=x", "адрес не должен содержать query или fragment"},
        {"ftp://127.0.0.1/?", "адрес не должен содержать query или fragment"},
        {"ftp://127.0.0.1/", "адрес должен начинаться с http:// или https://"},
        {"file:///etc/passwd", "адрес должен начинаться с http:// или https://"},
    };
    // The result holds either the address or an error, so comparing whichever is present lets a
    // single column hold both outcomes.
    for (const auto& c : cases) {
        auto got = engine::normalize_engine_url(c.in);
        EXPECT_EQ(got ? *got : got.error(), c.out) << c.in;
    }
    // The parser's own reason follows the prefix.
    for (const char* bad : {"127.0.0.1:8000", "http://", "http://h:99999/", "http://a b/"}) {
        // These inputs fail inside the URL parser itself: no scheme, an empty host, a port above
        // 65535, and a space in the host.
        auto got = engine::normalize_engine_url(bad);
        ASSERT_FALSE(got) << bad;
        // Only the prefix and the presence of some text after it are pinned, because the wording
        // after the prefix comes from the parser.
        EXPECT_TRUE(got.error().starts_with("неверный адрес: ")) << bad << ": " << got.error();
        EXPECT_GT(got.error().size(), std::string_view("неверный адрес: ").size()) << bad;
    }
}

// Each refusal must leave no profile and no key file behind. A blank name is rejected before the
// server section is checked. A disabled section and a blank address both give the same message. In
// the last case the outer blanks are trimmed, but the tab inside the address still fails the
// address check, and the apiKey that was sent is not written.
TEST_F(ExternalEngineTest, SaveRefusesBeforeTouchingAnything) {
    EXPECT_EQ(error_text("save", call("engine_profile_save", {{"name", "  "}})), "укажите имя профиля");
    EXPECT_EQ(error_text("save", call("engine_profile_save", {{"name", "Work"}})),
              "сначала настройте и включите внешний сервер");
    // The fields are, in order: enabled, engine, url, api key, model, context.
    set_external({false, "vllm", "http://127.0.0.1:8080", "", "m", 4096});
    EXPECT_EQ(error_text("save", call("engine_profile_save", {{"name", "Work"}})),
              "сначала настройте и включите внешний сервер");
    set_external({true, "vllm", " \t ", "", "m", 4096});
    EXPECT_EQ(error_text("save", call("engine_profile_save", {{"name", "Work"}})),
              "сначала настройте и включите внешний сервер");
    // Blanks at the ends are trimmed away, a tab inside is not.
    set_external({true, "vllm", " http://127.0.0.1\t:8080 ", "", "m", 4096});
    EXPECT_EQ(error_text("save", call("engine_profile_save", {{"name", "Work"}, {"apiKey", "sk-1"}})),
              "адрес содержит управляющие символы");
    EXPECT_TRUE(stored().engine_profiles.empty());
    EXPECT_FALSE(fs::exists(key_file()));
}

// One long sequence in which each step relies on the profiles, keys and settings left by the steps
// before it.
TEST_F(ExternalEngineTest, ProfilesAndKeysThroughTheCommands) {
    // The directly configured server's key goes under "__current__".
    set_external({true, "  VLLM ", " http://127.0.0.1:8080/v1/ ", "", " m1 ", 4096});
    // The key is trimmed before it is stored, so it is kept as "sk-current".
    Json view = ok("engine_key_save", {{"apiKey", "  sk-current "}});
    EXPECT_EQ(view, Json::parse(R"({"profiles":[],"active":null,"current_key":true})"));

    // A new profile takes a copy of that key and becomes active; the section
    // takes the cleaned-up address, so the settings keep the profile active.
    view = ok("engine_profile_save", {{"name", " Work "}});
    ASSERT_EQ(view["profiles"].size(), 1u);
    // Only the "engine-" prefix of the generated id is checked; the rest of it is not pinned.
    const std::string work = view["profiles"][0]["profile"]["id"];
    EXPECT_TRUE(work.starts_with("engine-")) << work;
    EXPECT_EQ(view["profiles"][0], (Json{{"profile",
                                          {{"id", work},
                                           {"name", "Work"},
                                           {"engine", "vllm"},
                                           {"url", "http://127.0.0.1:8080"},
                                           {"model", "m1"},
                                           {"context", 4096}}},
                                         {"has_key", true}}));
    EXPECT_EQ(view["active"], work);
    // The section's own address is rewritten to the normalized form as well, which keeps it equal
    // to the active profile's address.
    EXPECT_EQ(stored().external.url, "http://127.0.0.1:8080");
    EXPECT_EQ(engine::load_engine_keys(paths()),
              (std::map<std::string, std::string>{{"__current__", "sk-current"}, {work, "sk-current"}}));

    // Same name up to ASCII case: same id, new key, moved to the end, active.
    // Names that differ in the case of Cyrillic letters are two profiles.
    set_external({true, "vllm", "http://127.0.0.1:8080", "", "m1", 4096});
    // "Дом" and "ДОМ" differ only in the case of Cyrillic letters, so the second save creates a
    // second id instead of updating the first profile.
    const std::string dom = ok("engine_profile_save", {{"name", "Дом"}})["active"];
    const std::string dom_upper =
        ok("engine_profile_save", {{"name", "ДОМ"}, {"apiKey", "sk-dom"}})["active"];
    EXPECT_NE(dom, dom_upper);
    // The section now differs in every field. Saving as "WORK" matches "Work" ignoring ASCII case,
    // so that profile keeps its id, takes the new fields and name, and moves to the end (index 2
    // of 3).
    set_external({true, "ollama", "http://127.0.0.1:11434", "typed-elsewhere", "m2", 8192});
    view = ok("engine_profile_save", {{"name", "WORK"}, {"apiKey", " sk-work "}});
    ASSERT_EQ(view["profiles"].size(), 3u);
    EXPECT_EQ(view["active"], work);
    EXPECT_EQ(view["profiles"][2]["profile"]["id"], work);
    EXPECT_EQ(view["profiles"][2]["profile"]["name"], "WORK");
    EXPECT_EQ(view["profiles"][2]["profile"]["url"], "http://127.0.0.1:11434");
    // The explicit apiKey is trimmed and replaces the key that was copied from "__current__".
    EXPECT_EQ(engine::engine_key_for(paths(), work), "sk-work");
    // The key typed into the section ("typed-elsewhere") is cleared by the save, and the profile
    // gets the payload's key.
    EXPECT_EQ(stored().external.api_key, "");

    // The key file never shows a key, and neither do the row nor the export.
    const std::string bytes = read_file(key_file());
    for (const char* key : {"sk-work", "sk-current", "sk-dom"}) {
        EXPECT_EQ(bytes.find(key), std::string::npos) << key;
        // The export is run again for each key and searched for that key in plain text.
        const auto exported = run_command(settings::settings_command_entries(), app, "settings_export");
        EXPECT_EQ(answer_text("settings_export", exported).find(key), std::string::npos) << key;
        // The settings database and its "-wal" companion file are searched only when they exist on
        // disk.
        for (const char* suffix : {"", "-wal"}) {
            const fs::path db = paths().settings_db.string() + suffix;
            if (fs::exists(db)) {
                EXPECT_EQ(read_file(db).find(key), std::string::npos) << key << suffix;
            }
        }
    }

    // Apply copies a profile into the enabled section; ids are exact.
    EXPECT_EQ(error_text("apply", call("engine_profile_apply", {{"id", " " + dom + " "}})),
              "профиль не найден");
    // An id padded with spaces was refused just above, so ids are matched exactly, without
    // trimming.
    view = ok("engine_profile_apply", {{"id", dom}});
    EXPECT_EQ(view["active"], dom);
    // profiles[0] is "Дом", because "WORK" moved to the end. Its key was the "__current__" copy
    // taken when it was saved.
    EXPECT_TRUE(view["profiles"][0]["has_key"]);  // took the "__current__" key when it was saved
    const settings::AppSettings applied = stored();
    // The applied section takes the profile's fields with enabled set to true and an empty api
    // key, since the key stays in the key file.
    EXPECT_EQ(applied.external,
              (settings::ExternalServer{true, "vllm", "http://127.0.0.1:8080", "", "m1", 4096}));

    // Deleting the active profile clears the choice and leaves the section.
    view = ok("engine_profile_delete", {{"id", dom}});
    // The deleted profile was the active one, so the choice is cleared while the section keeps its
    // applied values.
    EXPECT_EQ(view["active"], nullptr);
    EXPECT_EQ(view["profiles"].size(), 2u);
    EXPECT_EQ(stored().external, applied.external);
    // Deleting an id that does not exist is not an error and returns the same view.
    EXPECT_EQ(ok("engine_profile_delete", {{"id", "engine-0"}}), view);

    // Without an active profile the key is "__current__"'s.
    EXPECT_FALSE(ok("engine_key_save", {{"apiKey", nullptr}})["current_key"]);

    // Removing the last key removes the file; removing again is no error.
    ok("engine_profile_delete", {{"id", work}});
    // The work profile's key is gone, but the ДОМ profile's "sk-dom" still keeps the file in
    // place.
    ASSERT_TRUE(fs::exists(key_file()));
    ok("engine_profile_delete", {{"id", dom_upper}});
    // The last key is gone, so the file itself is removed.
    EXPECT_FALSE(fs::exists(key_file()));
    // A blank key counts as no key, so it neither creates the file nor sets current_key.
    view = ok("engine_key_save", {{"apiKey", "   "}});
    EXPECT_EQ(view, Json::parse(R"({"profiles":[],"active":null,"current_key":false})"));
    EXPECT_FALSE(fs::exists(key_file()));
}

// Both unreadable bytes and an empty file load as an empty map, and the profiles view reports no
// current key for them.
TEST_F(ExternalEngineTest, AnUnreadableKeyFileCountsAsNoKeys) {
    for (const std::string& bytes : {std::string("garbage"), std::string()}) {
        write_file(key_file(), bytes);
        EXPECT_TRUE(engine::load_engine_keys(paths()).empty());
        EXPECT_FALSE(ok("engine_profiles_get")["current_key"]);
    }
    // The next change writes a file holding only the new key.
    ok("engine_key_save", {{"apiKey", "sk-new"}});
    // The old unreadable contents are discarded, not merged, so the map holds only the new entry.
    EXPECT_EQ(engine::load_engine_keys(paths()),
              (std::map<std::string, std::string>{{"__current__", "sk-new"}}));
}

// Decision table for the server in use. An active profile with a non-blank address wins even when
// the section is off, and it uses that profile's stored key. A profile with a blank address, or an
// unknown active id, falls back to the section. The section counts only when it is enabled and has
// a non-blank address. The section's own non-empty api_key wins over the stored "__current__" key.
TEST_F(ExternalEngineTest, WhichServerIsInUse) {
    // The padded address is handed on exactly as stored; the expected engine keeps the same
    // spaces.
    const settings::EngineProfile with_url{"p1", "P", "sglang", " http://10.0.0.1:30000 ", "pm", 2048};
    const settings::EngineProfile blank_url{"p2", "B", "vllm", "  ", "bm", 1024};
    const settings::ExternalServer on{true, "ollama", "http://127.0.0.1:11434", "", "em", 4096};
    settings::ExternalServer off = on;
    off.enabled = false;
    settings::ExternalServer own_key = on;
    own_key.api_key = "own";
    settings::ExternalServer blank_key = on;
    blank_key.api_key = "  ";
    settings::ExternalServer no_url = on;
    no_url.url = " ";

    struct Case {
        const char* what;
        std::optional<std::string> active;
        settings::ExternalServer external;
        std::optional<std::string> current_key;  // stored under "__current__"
        std::optional<engine::ExternalEngine> expected;
    };
    // The profile's key comes from the key file ("sk-p1"), not from the profile itself.
    const engine::ExternalEngine profile_engine{true,    "sglang", " http://10.0.0.1:30000 ",
                                                "sk-p1", "pm",     2048};
    // Builds the expected result for the fallback to the section: enabled is forced to true and
    // the given key is used.
    auto section = [](const settings::ExternalServer& e, std::string key) {
        return engine::ExternalEngine{true, e.engine, e.url, std::move(key), e.model, e.context};
    };
    const Case cases[] = {
        {"active profile, section off", "p1", off, "sk-cur", profile_engine},
        {"active profile, section on", "p1", on, std::nullopt, profile_engine},
        {"blank profile address, section on", "p2", on, std::nullopt, section(on, "")},
        {"blank profile address, section off", "p2", off, "sk-cur", std::nullopt},
        {"unknown active id, stored current key", "ghost", on, "sk-cur", section(on, "sk-cur")},
        {"no profile, stored current key", std::nullopt, on, "sk-cur", section(on, "sk-cur")},
        {"the section's own key wins", std::nullopt, own_key, "sk-cur", section(own_key, "own")},
        {"a blank own key stays", std::nullopt, blank_key, std::nullopt, section(blank_key, "  ")},
        {"section without address", std::nullopt, no_url, "sk-cur", std::nullopt},
        {"section off", std::nullopt, off, "sk-cur", std::nullopt},
    };
    // The profile's key is saved once; the loop rewrites only the "__current__" entry, and passing
    // nullopt leaves no "__current__" key, so "p1" keeps its key in every case.
    ASSERT_TRUE(engine::save_engine_keys(paths(), "p1", "sk-p1"));
    for (const auto& c : cases) {
        ASSERT_TRUE(engine::save_engine_keys(paths(), engine::kCurrentKeyId, c.current_key));
        settings::AppSettings s;
        s.engine_profiles = {with_url, blank_url};
        s.active_engine_profile = c.active;
        s.external = c.external;
        const auto got = engine::active_external_engine(paths(), s);
        // Presence is compared first; then the fields are compared one by one through std::tie,
        // and c.what labels any failure.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(std::tie(got->enabled, got->engine, got->url, got->api_key, got->model, got->context),
                  std::tie(c.expected->enabled, c.expected->engine, c.expected->url, c.expected->api_key,
                           c.expected->model, c.expected->context))
            << c.what;
    }
}

// ---- the probe ---------------------------------------------------------------

class ProbeTest : public ExternalEngineTest {
protected:
    // A server answering every request with `status` and `body`.
    std::unique_ptr<FakeProgram> serve(int status, const std::string& body,
                                       const char* type = "application/json") {
        // Each server gets its own numbered body file, so servers started within one test do not
        // overwrite each other's bodies.
        const fs::path file = appdata_.dir() / ("body-" + std::to_string(++bodies_));
        write_file(file, body);
        // A separate program answers with the given status, content type and body file; a port of
        // 0 means it did not start.
        auto fake = std::make_unique<FakeProgram>(
            "fake_model_list", std::vector<std::string>{"--status", std::to_string(status), "--type", type,
                                                        "--body-file", file.string()});
        EXPECT_NE(fake->port(), 0) << "fake_model_list did not start (KELNO_TEST_BIN_DIR?)";
        return fake;
    }
    // What the fake was asked: path and Authorization header (null when absent).
    static Json requests(const FakeProgram& fake) {
        // The request log at /__requests is read with a client built with direct set, and
        // separately from the app.
        net::ClientOptions direct;
        direct.direct = true;
        auto client = net::HttpClient::build(direct);
        auto r = client->get(fake.base() + "/__requests");
        EXPECT_TRUE(r) << r.error();
        // On failure this returns a null Json, so the comparisons that follow fail with a readable
        // value instead of throwing.
        return r ? Json::parse(r->body) : Json();
    }
    // Returns the error text or the answer; the expected strings show that a success is prefixed
    // with "<ok> ".
    std::string probe(const std::string& url, const std::string& key) {
        return error_or_answer(call("external_server_probe", {{"url", url}, {"apiKey", key}}));
    }

    CleanNetEnv clean_;
    // Counter used to name the body files.
    int bodies_ = 0;
};

// The list mixes entries, but only objects with a string id survive, in their order: "a", then
// "b". Across the cases: the key is trimmed and a blank key sends no Authorization header; the
// address is trimmed and its trailing slashes dropped. A "/v1" in the typed address is not
// stripped here, so the path becomes "/v1/v1/models".
TEST_F(ProbeTest, ModelIdsInOrderAndTheRequestSent) {
    const auto fake = serve(200, R"({"object":"list","data":[{"id":"a"},{"x":1},"bare",{"id":7},{"id":"b",)"
                                 R"("owned_by":"me"}]})");
    struct Case {
        std::string url;
        std::string key;
        Json request;  // path and authorization
    };
    const std::string base = fake->base();
    const Case cases[] = {
        {base, " sk-1 ", {{"path", "/v1/models"}, {"authorization", "Bearer sk-1"}}},
        {" " + base + "//", "", {{"path", "/v1/models"}, {"authorization", nullptr}}},
        {base + "/", " \t ", {{"path", "/v1/models"}, {"authorization", nullptr}}},
        {base + "/v1", "k", {{"path", "/v1/v1/models"}, {"authorization", "Bearer k"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe(c.url, c.key), "<ok> [\"a\",\"b\"]") << c.url;
        // back() is the latest request, the one made by this case's probe.
        EXPECT_EQ(requests(*fake).back(), c.request) << c.url;
    }
}

TEST_F(ProbeTest, AnswersThatAreNotAModelList) {
    // "<html>" plus 400 "ж"; each "ж" is two bytes in UTF-8.
    const std::string page = "<html>" + [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "ж";
        return s;
    }();
    // The error keeps the first 300 characters, not bytes: 6 for "<html>" plus 294 "ж" makes 300,
    // so a "ж" is never cut in half.
    std::string first_300 = "<html>";
    for (int i = 0; i < 294; ++i) first_300 += "ж";
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // JSON without a "data" array yields an empty list. Any 2xx status (299 included) counts as
    // success. Other statuses report the code, its reason phrase (599 has none) and the start of
    // the body.
    const Case cases[] = {
        {200, R"({"object":"list"})", "<ok> []"},
        {200, R"({"data":{"id":"a"}})", "<ok> []"},
        {200, R"([{"id":"a"}])", "<ok> []"},
        {200, R"({"data":[]})", "<ok> []"},
        {401, page, "сервер ответил 401 Unauthorized: " + first_300},
        {404, "", "сервер ответил 404 Not Found: "},
        {299, "{}", "<ok> []"},
        {599, "x", "сервер ответил 599 <unknown status code>: x"},
    };
    for (const auto& c : cases) {
        // The content type is "text/html" even for the JSON bodies, and they are still read as
        // lists, so the header is not consulted.
        const auto fake = serve(c.status, c.body, "text/html");
        EXPECT_EQ(probe(fake->base(), ""), c.expected) << c.status << " " << c.body.substr(0, 40);
    }
    // A 200 answer whose body is not JSON gives the parse-error prefix, not an empty list.
    const auto broken = serve(200, "not json");
    EXPECT_TRUE(probe(broken->base(), "").starts_with("ответ не разобран: ")) << probe(broken->base(), "");
}

TEST_F(ProbeTest, RefusedAddressesAndNoAnswer) {
    const std::string unserved = "http://127.0.0.1:9";  // nobody serves the discard port
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"", "укажите адрес сервера"},
        {" / ", "укажите адрес сервера"},
        {"127.0.0.1:8000", "адрес должен начинаться с http:// или https://"},
        {"HTTP://127.0.0.1:8000", "адрес должен начинаться с http:// или https://"},
        {"ftp://127.0.0.1:8000", "адрес должен начинаться с http:// или https://"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe(c.url, "k"), c.expected) << c.url;
    // Nothing that would cut the request or add headers to it goes out.
    const auto fake = serve(200, R"({"data":[]})");
    EXPECT_EQ(probe(fake->base() + "\r\nX-Evil: 1", "k"),
              "сервер не ответил: адрес содержит управляющие символы");
    EXPECT_EQ(probe(fake->base() + std::string(1, '\0') + "x", "k"),
              "сервер не ответил: адрес содержит управляющие символы");
    EXPECT_EQ(probe(fake->base(), "k\r\nX-Evil: 1"), "сервер не ответил: ключ содержит управляющие символы");
    // None of the refused probes reached the fake, so its log is empty.
    EXPECT_EQ(requests(*fake), Json::array());
    // Only the prefix is pinned, since the text after it comes from the failed connection.
    EXPECT_TRUE(probe(unserved, "k").starts_with("сервер не ответил: ")) << probe(unserved, "k");
    session_.end();
    // Once the session has ended, the login check comes first: the unreachable address is not
    // tried, and the profile id "p1" is not looked up.
    EXPECT_EQ(probe(unserved, "k"), "требуется вход в Kelno");
    EXPECT_EQ(error_text("probe", call("engine_profile_probe", {{"id", "p1"}})), "требуется вход в Kelno");
}

TEST_F(ProbeTest, ASavedProfileIsProbedWithItsStoredKey) {
    const auto fake = serve(200, R"({"data":[{"id":"m"}]})");
    // The section's address ends in "/v1/", which the save normalizes away.
    set_external({true, "vllm", fake->base() + "/v1/", "", "m", 4096});
    const std::string id =
        ok("engine_profile_save", {{"name", "Fake"}, {"apiKey", "sk-saved"}})["profiles"][0]["profile"]["id"];
    // Probing by id uses the stored normalized address and the stored key, so the path is
    // "/v1/models" here, unlike the direct probe of base + "/v1".
    EXPECT_EQ(error_or_answer(call("engine_profile_probe", {{"id", id}})), "<ok> [\"m\"]");
    EXPECT_EQ(requests(*fake).back(), (Json{{"path", "/v1/models"}, {"authorization", "Bearer sk-saved"}}));
    // A trailing space makes the id unknown, as with apply.
    EXPECT_EQ(error_text("probe", call("engine_profile_probe", {{"id", id + " "}})), "профиль не найден");
}

}  // namespace
}  // namespace kelno::test
