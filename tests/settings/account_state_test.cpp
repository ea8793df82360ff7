/*
 * Checks the per-account settings lifecycle in three parts: reading the stored record without ever
 * creating the database, reloading the session's agent mode and cloud permission from it, and
 * writing a previous account's record back. make_db builds databases by hand with raw SQL, so
 * tests can present a missing file, a folder in its place, a foreign table or an unreadable row.
 * Tests change the agent mode, so TearDown puts it back to Build.
 */
#include "settings/account_state.hpp"

#include <gtest/gtest.h>

#include "agent_modes/mode.hpp"
#include "foundation/sqlite.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"
#include "settings_env.hpp"

namespace kelno::testing {
namespace {

using agent_modes::AgentMode;
class AccountStateTest : public SettingsTest {
protected:
    // Without this, a mode set by one test would still be in place when the next test started.
    void TearDown() override {
        set_agent_mode(AgentMode::Build);
        SettingsTest::TearDown();
    }
    // A database made by hand (as an older build or a copy would leave it).
    void make_db(const std::string& script) {
        // An ASSERT inside this void helper returns from the helper only; the calling test keeps
        // running.
        fs::create_directories(settings_db().parent_path());
        auto db = sqlite::Db::open(settings_db());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec(script));
    }
    // The record is pasted inside a single-quoted SQL literal, and updated_at is left NULL.
    std::string settings_row_sql(const AppSettings& s) {
        return "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT);"
               "INSERT INTO app_settings (key, value) VALUES ('app', '" +
               serialize_settings(s) + "');";
    }
};

TEST_F(AccountStateTest, ExistingSettingsAreReadButNeverCreated) {
    // With no database file the read succeeds with nullopt and creates nothing.
    auto none = load_existing_settings();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_FALSE(fs::exists(settings_db()));

    // A folder at the database path also reads as nothing stored.
    fs::create_directories(settings_db());  // a folder in its place
    EXPECT_EQ(load_existing_settings().value(), std::nullopt);
    fs::remove(settings_db());

    // A database without app_settings reads as nothing stored, yet the read adds the table, as the
    // prepare below shows.
    make_db("CREATE TABLE other (x);");
    EXPECT_EQ(load_existing_settings().value(), std::nullopt);
    auto db = sqlite::Db::open(settings_db());
    EXPECT_TRUE(db->prepare("SELECT value FROM app_settings"));  // the table was added
    fs::remove(settings_db());

    AppSettings s;
    // font_size 99 and agent_mode "think" are stored raw. The read answers the record as
    // normalize_settings would make it.
    s.font_size = 99;
    s.agent_mode = "think";
    make_db(settings_row_sql(s));
    auto got = load_existing_settings();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, normalize_settings(s));

    // Once signed out, the read fails instead of answering nullopt.
    sign_out();
    EXPECT_EQ(load_existing_settings().error(), "требуется вход в Kelno");
}

TEST_F(AccountStateTest, SessionReloadAppliesTheStoredAgentMode) {
    // With no database, the reload sets the mode to Build and cloud_allowed to false, and still
    // creates no file.
    app_.states.permissions.record.cloud_allowed = true;
    set_agent_mode(AgentMode::Plan);
    ASSERT_TRUE(reload_session_state());
    EXPECT_EQ(current_agent_mode(), AgentMode::Build);  // no database: the default mode
    EXPECT_FALSE(app_.states.permissions.record.cloud_allowed);
    EXPECT_FALSE(fs::exists(settings_db()));

    // "think" maps to Plan and any unknown text maps to Build.
    const std::pair<std::string, AgentMode> modes[] = {
        {"plan", AgentMode::Plan}, {"think", AgentMode::Plan}, {"nonsense", AgentMode::Build}};
    for (const auto& [text, mode] : modes) {
        fs::remove(settings_db());
        AppSettings s;
        s.agent_mode = text;
        make_db(settings_row_sql(s));
        // The mode is set to Think before each reload, so a correct result shows the reload
        // changed it.
        set_agent_mode(AgentMode::Think);
        ASSERT_TRUE(reload_session_state());
        EXPECT_EQ(current_agent_mode(), mode) << text;
    }

    // A row that cannot be read fails the reload and leaves the mode alone.
    fs::remove(settings_db());
    // This table has no updated_at column. The '{' value fails to parse, so the reload fails and
    // the mode stays Think.
    make_db(
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO app_settings VALUES ('app', '{');");
    set_agent_mode(AgentMode::Think);
    auto bad = reload_session_state();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(current_agent_mode(), AgentMode::Think);
}

TEST_F(AccountStateTest, RestorePutsThePreviousSettingsBack) {
    AppSettings previous;
    previous.agent_mode = "plan";
    previous.font_size = 17;
    previous.external.api_key = "sk-prev";
    // update_settings creates the 'app' row. A second row, 'other', is added next to show that
    // restoring touches only 'app'.
    ASSERT_TRUE(update_settings([](AppSettings& s) {
        s.design = "light";
        return Status{};
    }));
    {
        auto db = open_settings_db();
        ASSERT_TRUE(db->execute("INSERT INTO app_settings (key, value) VALUES ('other', 'x')"));
    }

    // With true, the previous record replaces the stored one and its "plan" mode takes effect.
    restore_account_settings(true, previous);
    EXPECT_EQ(load_settings().value(), normalize_settings(previous));
    EXPECT_EQ(current_agent_mode(), AgentMode::Plan);

    set_agent_mode(AgentMode::Think);
    // With nullopt, the 'app' row and the external key file are removed while other rows stay, and
    // the mode drops to Build.
    restore_account_settings(true, std::nullopt);
    EXPECT_EQ(load_existing_settings().value(), std::nullopt);  // the row is gone
    EXPECT_FALSE(fs::exists(profile() / "external-api-key.dpapi"));
    auto db = sqlite::Db::open(settings_db());
    auto other = db->prepare("SELECT value FROM app_settings WHERE key = 'other'");
    EXPECT_TRUE(other->step().value());  // other rows stay
    EXPECT_EQ(current_agent_mode(), AgentMode::Build);

    // The database did not exist before: it is not written again.
    fs::remove(settings_db());
    // With false, the database is not recreated, yet the previous record's agent mode is still
    // applied.
    restore_account_settings(false, previous);
    EXPECT_FALSE(fs::exists(settings_db()));
    EXPECT_EQ(current_agent_mode(), AgentMode::Plan);
}

}  // namespace
}  // namespace kelno::testing
