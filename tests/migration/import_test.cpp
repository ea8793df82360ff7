// Carrying the older install's data into an account: the copies, the
// attachment rows, the claim and the receipt, the refusals that change
// nothing, and the clean-up after a late failure.

#include "migration/import.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent_modes/mode.hpp"
#include "migration/records.hpp"
#include "migration_env.hpp"
#include "settings/account_state.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"

namespace kelno::test {
namespace {

using agent_modes::AgentMode;
using settings::AppSettings;
using settings::load_existing_settings;
using settings::serialize_settings;
using namespace std::chrono_literals;

const std::string kIdA(64, 'a');
const std::string kIdB = std::string(63, '0') + "F";
const std::string kIdC(64, 'c');

// A settings database of the older install (or an account) holding `s`.
void settings_db_with(const fs::path& path, const AppSettings& s) {
    exec_db(path,
            "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
            "updated_at TEXT NOT NULL DEFAULT (datetime('now')));");
    auto db = sqlite::Db::open(path);
    ASSERT_TRUE(db) << db.error();
    auto done = db->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('app', ?1)",
                            serialize_settings(s));
    ASSERT_TRUE(done) << done.error();
}

class ImportTest : public MigrationTest {
protected:
    // The older install's memory: a database whose attachment rows point at
    // the old place, and the attachment files.
    void legacy_memory(std::string_view journal_mode) {
        exec_db(root() / "memory.db",
                "PRAGMA journal_mode=" + std::string(journal_mode) +
                    ";"
                    "CREATE TABLE memories (text TEXT);"
                    "INSERT INTO memories VALUES ('first');"
                    "CREATE TABLE attachments (id TEXT PRIMARY KEY, name TEXT, path TEXT);"
                    "INSERT INTO attachments VALUES ('" +
                    kIdA +
                    "', 'note.txt', 'C:/old/note.txt');"
                    "INSERT INTO attachments VALUES ('abc', 'x.txt', 'C:/old/x.txt');"
                    "INSERT INTO attachments VALUES ('" +
                    kIdB +
                    "', 'sub/x.txt', 'C:/old/sub/x.txt');"
                    "INSERT INTO attachments VALUES ('" +
                    kIdC + "', 'gone.txt', 'C:/old/gone.txt');");
        legacy(fs::path("attachments") / kIdA / "note.txt", "hello");
        legacy(fs::path("attachments") / kIdB / "sub" / "x.txt", "x");
        legacy(fs::path("attachments") / "abc" / "x.txt", "not an attachment id");
    }

    // A fresh data root with u1 signed in.
    void reset() {
        sign_out();
        fs::remove_all(root());
        fs::create_directories(root());
        sign_in("u1");
    }

    Result<migration::Receipt> import(const std::vector<std::string>& selection,
                                      std::optional<std::string> language = std::nullopt,
                                      std::optional<std::uint32_t> font = std::nullopt,
                                      const migration::DecisionSteps& steps = {}) {
        return migration::import_legacy_migration(app, selection, language, font, steps);
    }
};

TEST_F(ImportTest, MemoryIsCopiedAsASnapshotWithItsAttachmentsAndTheDataAreClaimed) {
    struct Case {
        const char* journal_mode;
        // Another connection of the older data, holding it while the import runs.
        const char* held;
        std::vector<std::string> expected;
    } cases[] = {
        // A writer holds the whole database: the copy waits and gets its commit.
        {"DELETE", "BEGIN EXCLUSIVE; INSERT INTO memories VALUES ('late');", {"first", "late"}},
        // Committed rows still in the WAL are copied, an open transaction is not.
        {"WAL",
         "PRAGMA wal_autocheckpoint=0; INSERT INTO memories VALUES ('late'); BEGIN IMMEDIATE;"
         " INSERT INTO memories VALUES ('uncommitted');",
         {"first", "late"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal_mode);
        reset();
        legacy_memory(c.journal_mode);
        auto holder = sqlite::Db::open(root() / "memory.db");
        ASSERT_TRUE(holder) << holder.error();
        ASSERT_TRUE(holder->exec(c.held));
        const bool exclusive = std::string(c.journal_mode) == "DELETE";
        auto release = std::async(std::launch::async, [&] {
            if (!exclusive) return;
            std::this_thread::sleep_for(300ms);
            (void)holder->exec("COMMIT");
        });

        const std::string answer = ok("legacy_migration_import", {{"categoriesSelected", {"memory"}}});
        release.wait();
        if (!exclusive) (void)holder->exec("ROLLBACK");
        EXPECT_EQ(answer, R"({"imported":["memory"],"skipped":false})");

        const fs::path copied = profile() / "memory.db";
        EXPECT_EQ(column(copied, "SELECT text FROM memories ORDER BY rowid"), c.expected);
        // Only the row whose id, bare name and file are all right survives,
        // pointed at the copied file.
        EXPECT_EQ(
            column(copied, "SELECT id || ' ' || path FROM attachments"),
            std::vector<std::string>{kIdA + " " + (profile() / "attachments" / kIdA / "note.txt").string()});
        EXPECT_EQ(read_file(profile() / "attachments" / kIdA / "note.txt"), "hello");
        EXPECT_EQ(read_file(profile() / "attachments" / kIdB / "sub" / "x.txt"), "x");
        EXPECT_EQ(column(root() / "memory.db", "SELECT count(*) FROM attachments"),
                  std::vector<std::string>{"4"});

        EXPECT_EQ(read_file(marker()), "Kelno legacy data claimed\n");
        EXPECT_EQ(fs::file_size(marker()), 26u);
        const std::string receipt = read_file(profile() / "legacy-migration.json");
        auto parsed = ojson::parse(receipt);
        std::vector<std::string> keys;
        for (auto& [k, v] : parsed.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"skipped", "imported", "decidedAt"}));
        EXPECT_EQ(parsed["skipped"], false);
        EXPECT_EQ(parsed["imported"], ojson::array({"memory"}));
        EXPECT_GE(parsed["decidedAt"].get<std::string>().size(), 10u);
        EXPECT_EQ(parsed["decidedAt"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
        EXPECT_TRUE(receipt.starts_with("{\n  \"skipped\": false,\n")) << receipt;
        EXPECT_FALSE(receipt.ends_with("\n"));

        // The data now belong to u1: a second account is refused everything.
        sign_out();
        sign_in("u2");
        EXPECT_EQ(
            preview(),
            R"({"pending":false,"alreadyDecided":true,"alreadyClaimed":true,"guest":false,"browserPreferences":false,"categories":[]})");
        EXPECT_EQ(error_of("legacy_migration_import", {{"categoriesSelected", {"memory"}}}),
                  "legacy-данные уже назначены другому аккаунту");
        EXPECT_EQ(error_of("legacy_migration_skip"), "legacy-данные уже назначены другому аккаунту");
        EXPECT_FALSE(fs::exists(profile("u2") / "memory.db"));
    }
}

TEST_F(ImportTest, AFailureAtTheClaimOrTheReceiptRemovesEverythingAndRestoresTheSettings) {
    struct Case {
        const char* failing;  // "claim" or "receipt"
        bool settings_existed;
        // The older install's settings are taken too, their row holding a key
        // and a proxy password, which the settings write moves to protected files.
        bool legacy_secrets = false;
    } cases[] = {
        {"claim", true}, {"claim", false}, {"receipt", true}, {"receipt", false}, {"claim", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + (c.settings_existed ? ", settings stored" : ", no settings") +
                     (c.legacy_secrets ? ", older settings with secrets" : ""));
        reset();
        legacy_memory("DELETE");
        legacy("theme.json", "{}");
        legacy("skills/one/two/skill.md", "# skill");
        std::vector<std::string> selection = {"memory", "preferences", "skills", "browser-preferences"};
        if (c.legacy_secrets) {
            AppSettings old;
            old.external.api_key = "sk-legacy";
            old.network.proxy = "http://alice:legacy-pass@proxy.example:3128";
            settings_db_with(root() / "data" / "secretary.db", old);
            selection.push_back("settings");
        }
        AppSettings before;
        before.language = "ru";
        before.font_size = 15;
        if (c.settings_existed) settings_db_with(profile() / "data" / "secretary.db", before);
        const auto files_before = listing(profile());

        migration::DecisionSteps steps;
        if (std::string(c.failing) == "claim") {
            steps.claim = [] {
                return Status(fail("не удалось закрепить legacy-данные за аккаунтом: сбой"));
            };
        } else {
            steps.record = [](const UserPaths&, const migration::Receipt&) {
                return Status(fail("не удалось сохранить решение миграции: сбой"));
            };
        }
        auto r = import(selection, "en", 16, steps);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string(c.failing) == "claim"
                                 ? "не удалось закрепить legacy-данные за аккаунтом: сбой"
                                 : "не удалось сохранить решение миграции: сбой");

        EXPECT_EQ(listing(profile()), files_before);
        EXPECT_FALSE(fs::exists(marker()));
        auto settings = load_existing_settings(**app.account());
        ASSERT_TRUE(settings) << settings.error();
        if (c.settings_existed) {
            ASSERT_TRUE(*settings);
            EXPECT_EQ((*settings)->language, "ru");
            EXPECT_EQ((*settings)->font_size, 15u);
        } else {
            EXPECT_FALSE(*settings);
        }
        // Nothing was decided: the data are offered again.
        auto offered = ojson::parse(preview());
        EXPECT_EQ(offered["pending"], true);
        EXPECT_EQ(offered["categories"].size(), c.legacy_secrets ? 4u : 3u);
    }
}

TEST_F(ImportTest, RefusedSelectionsChangeNothing) {
    legacy_memory("DELETE");
    legacy("profile.json", "{}");
    write_file(profile() / "profile.json", "{\"mine\":true}");
    const auto files_before = listing(profile());
    struct Case {
        ojson payload;
        std::string error;
    } cases[] = {
        {{{"categoriesSelected", ojson::array()}}, "выберите хотя бы одну категорию для переноса"},
        {{{"categoriesSelected", {"browser-preferences"}}, {"legacyLanguage", "de"}, {"legacyFontSize", 17}},
         "нет допустимых старых настроек интерфейса для переноса"},
        {{{"categoriesSelected", {"memory", "memory", "nope"}}}, "запрошена неизвестная категория переноса"},
        {{{"categoriesSelected", {"preferences"}}}, "в категории «Звук и тема» больше нет legacy-файлов"},
        {{{"categoriesSelected", {"memory", "profile"}}},
         "категория «Профиль устройства» уже содержит файлы профиля; перезапись запрещена"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(error_of("legacy_migration_import", c.payload), c.error);
        EXPECT_EQ(listing(profile()), files_before);
        EXPECT_FALSE(fs::exists(marker()));
    }
}

TEST_F(ImportTest, BrowserPreferencesAreWrittenOverTheSettings) {
    struct Case {
        std::vector<std::string> selection;
        std::optional<std::string> language;
        std::optional<std::uint32_t> font;
        bool legacy_settings;  // the older install left a settings database (ru, 15, plan)
        std::string answer;
        std::string language_after;
        std::uint32_t font_after;
        AgentMode mode_after;
    } cases[] = {
        {{"browser-preferences"},
         "en",
         17,
         false,
         R"({"imported":["browser-preferences"],"skipped":false})",
         "en",
         14,
         AgentMode::Build},
        {{"browser-preferences", "settings"},
         "ru",
         18,
         true,
         R"({"imported":["settings","browser-preferences"],"skipped":false})",
         "ru",
         18,
         AgentMode::Plan},
        {{"settings", "browser-preferences"},
         "en",
         std::nullopt,
         true,
         R"({"imported":["settings","browser-preferences"],"skipped":false})",
         "en",
         15,
         AgentMode::Plan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        reset();
        app.states.agent_mode.mode = AgentMode::Think;
        if (c.legacy_settings) {
            AppSettings old;
            old.language = "en";
            old.font_size = 15;
            old.agent_mode = "plan";
            settings_db_with(root() / "data" / "secretary.db", old);
        }
        ojson payload = {{"categoriesSelected", c.selection}};
        if (c.language) payload["legacyLanguage"] = *c.language;
        if (c.font) payload["legacyFontSize"] = *c.font;
        EXPECT_EQ(ok("legacy_migration_import", payload), c.answer);

        auto settings = load_existing_settings(**app.account());
        ASSERT_TRUE(settings && *settings);
        EXPECT_EQ((*settings)->language, c.language_after);
        EXPECT_EQ((*settings)->voice.language, c.language_after);
        EXPECT_EQ((*settings)->font_size, c.font_after);
        EXPECT_EQ(app.states.agent_mode.mode.load(), c.mode_after);
    }
}

TEST_F(ImportTest, ASkipIsFinalForTheAccountButLeavesTheDataToOthers) {
    legacy("theme.json", "{}");
    EXPECT_EQ(ok("legacy_migration_skip"), R"({"imported":[],"skipped":true})");
    const std::string receipt = read_file(profile() / "legacy-migration.json");
    EXPECT_TRUE(receipt.starts_with("{\n  \"skipped\": true,\n  \"imported\": [],\n  \"decidedAt\": \""))
        << receipt;
    EXPECT_FALSE(fs::exists(marker()));

    EXPECT_EQ(error_of("legacy_migration_skip"), "решение о переносе уже сохранено");
    EXPECT_EQ(error_of("legacy_migration_import", {{"categoriesSelected", {"preferences"}}}),
              "решение о переносе уже сохранено");
    EXPECT_EQ(
        preview(),
        R"({"pending":false,"alreadyDecided":true,"alreadyClaimed":false,"guest":false,"browserPreferences":false,"categories":[]})");

    sign_out();
    sign_in("u2");
    EXPECT_EQ(ok("legacy_migration_import", {{"categoriesSelected", {"preferences"}}}),
              R"({"imported":["preferences"],"skipped":false})");
    EXPECT_EQ(read_file(profile("u2") / "theme.json"), "{}");
    EXPECT_TRUE(fs::exists(marker()));
}

// Folders on both sides are swapped for links while imports run: whatever
// the interleaving, nothing is written outside the profile and nothing is
// read from outside the older data. (The one moment a database is opened is
// too short to hit this way; PinnedDbStaysInTheOpenedFolder covers it.)
TEST_F(ImportTest, LinksSwappedInDuringTheCopyRedirectNothing) {
    const fs::path trap = dir() / "trap";
    const fs::path secret = dir() / "secret";
    for (int i = 0; i < 40; ++i) {
        const fs::path rel = fs::path(kIdA) / ("f" + std::to_string(i) + ".bin");
        legacy(fs::path("attachments") / rel, std::string(4096, 'o'));
        write_file(secret / "attachments" / rel, "SECRET");
    }
    AppSettings old;
    settings_db_with(root() / "data" / "secretary.db", old);
    exec_db(secret / "data" / "secretary.db", "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('SECRET');");
    // Beside each folder, a link to an outside folder it gets swapped with.
    const std::vector<std::pair<fs::path, fs::path>> pairs = {
        {root() / "attachments", secret / "attachments"},
        {root() / "data", secret / "data"},
        {profile() / "attachments", trap / "attachments"},
        {profile() / "data", trap / "data"},
    };
    for (const auto& [folder, outside] : pairs) {
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, folder.string() + ".link");
    }
    // Swaps the folder with its link and back, each by one rename.
    auto flip = [](const fs::path& folder) {
        const fs::path aside = folder.string() + ".aside";
        const fs::path link = folder.string() + ".link";
        std::error_code ec;
        fs::rename(folder, aside, ec);
        fs::rename(link, folder, ec);
        std::this_thread::sleep_for(50us);
        fs::rename(folder, link, ec);
        fs::rename(aside, folder, ec);
    };

    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            for (std::size_t i = 0; !done; ++i) {
                std::this_thread::sleep_for(300us);
                flip(pairs[i % pairs.size()].first);
            }
        });
        (void)import({"memory", "settings"});
        done = true;
        swapper.join();

        EXPECT_EQ(listing(trap), (std::set<std::string>{"attachments/", "data/"})) << "round " << round;
        for (const auto& entry : fs::recursive_directory_iterator(profile())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_file(entry.path()).find("SECRET"), std::string::npos) << entry.path();
            }
        }
        // The next round starts undecided, with an untouched profile.
        fs::remove(marker());
        fs::remove(profile() / "legacy-migration.json");
        for (const char* sub : {"attachments", "data"}) {
            fs::remove_all(profile() / sub);
            fs::create_directories(profile() / sub);
        }
    }
}

TEST_F(ImportTest, ASkipWaitsForTheRunningImportAndThenSeesItsClaim) {
    legacy_memory("DELETE");
    auto holder = sqlite::Db::open(root() / "memory.db");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));

    auto importing = std::async(std::launch::async, [&] { return import({"memory"}); });
    for (int i = 0; i < 200 && !fs::exists(profile() / "memory.db"); ++i) std::this_thread::sleep_for(10ms);
    auto skipping = std::async(std::launch::async, [&] { return call("legacy_migration_skip"); });
    EXPECT_EQ(skipping.wait_for(200ms), std::future_status::timeout);

    ASSERT_TRUE(holder->exec("COMMIT"));
    auto imported = importing.get();
    ASSERT_TRUE(imported) << imported.error();
    auto skipped = skipping.get();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), "legacy-данные уже назначены другому аккаунту");
}

TEST_F(ImportTest, SignOutStopsAnImportWaitingOnALockedDatabaseAndItCleansUp) {
    legacy_memory("DELETE");
    auto holder = sqlite::Db::open(root() / "memory.db");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    const auto files_before = listing(profile());

    auto running = std::async(std::launch::async, [&] { return import({"memory"}); });
    // The import waits inside the backup; other commands still answer.
    for (int i = 0; i < 200 && !fs::exists(profile() / "memory.db"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(profile() / "memory.db"));
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(ojson::parse(preview())["pending"].get<bool>());

    migration::stop_legacy_migration(app.states.migration);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "перенос прерван: сеанс входа завершается");
    EXPECT_EQ(listing(profile()), files_before);
    EXPECT_FALSE(fs::exists(marker()));
    (void)holder->exec("COMMIT");
}

}  // namespace
}  // namespace kelno::test
