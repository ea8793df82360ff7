#include "settings/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/sqlite.hpp"
#include "platform/protected_file.hpp"
#include "settings/normalize.hpp"
#include "settings_env.hpp"

namespace kelno::testing {
namespace {

class SettingsStoreTest : public SettingsTest {
protected:
    // The stored text of the row "app", or "<none>".
    std::string row() {
        auto db = sqlite::Db::open(settings_db(), {.mode = sqlite::OpenMode::ReadOnly});
        if (!db) return "<no db: " + db.error() + ">";
        auto st = db->prepare("SELECT value FROM app_settings WHERE key = 'app'");
        if (!st) return "<" + st.error() + ">";
        auto has = st->step();
        return has && *has ? st->column_text(0) : "<none>";
    }
    void put_row(const std::string& value) {
        auto db = open_settings_db();
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(
            db->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('app', ?1)", value));
    }
    std::string file_bytes(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path key_file() const { return profile() / "external-api-key.dpapi"; }
};

TEST_F(SettingsStoreTest, FirstLoadWritesTheDefaultsAndLaterLoadsNormalise) {
    ASSERT_FALSE(fs::exists(profile() / "data"));
    auto first = load_settings();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, AppSettings{});  // as written, not normalised
    EXPECT_TRUE(fs::is_regular_file(settings_db()));
    EXPECT_EQ(row(), serialize_settings(AppSettings{}));

    auto second = load_settings();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->external.engine, "llama.cpp");
    EXPECT_EQ(second->external.context, 32768u);
    EXPECT_EQ(*second, normalize_settings(AppSettings{}));
    EXPECT_EQ(row(), serialize_settings(AppSettings{}));  // loading writes nothing back

    AppSettings s;
    s.font_size = 17;
    s.rag.top_k = 0;
    auto saved = store_settings(s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->font_size, 14u);
    EXPECT_EQ(row(), serialize_settings(*saved));
    EXPECT_EQ(load_settings().value(), *saved);
}

TEST_F(SettingsStoreTest, AnUnreadableRowFailsLoadsUntilReplaced) {
    ASSERT_TRUE(load_settings());
    const std::pair<std::string, std::string> rows[] = {
        {"{not json", "key must be a string at line 1 column 2"},
        {serialize_settings(AppSettings{}) + "x", "trailing characters at line 1 column "},
        {R"({"schema_version":1})", "missing field `language` at line 1 column 20"},
    };
    for (const auto& [value, error] : rows) {
        put_row(value);
        auto loaded = load_settings();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with(error)) << loaded.error();
        EXPECT_EQ(update_settings([](AppSettings&) { return Status{}; }).error(), loaded.error());
        EXPECT_EQ(row(), value);
    }
    // A whole-record write does not need the old row.
    ASSERT_TRUE(store_settings(AppSettings{}));
    EXPECT_TRUE(load_settings());
}

TEST_F(SettingsStoreTest, TheExternalKeyStaysOutOfTheDatabase) {
    AppSettings s;
    s.external = {true, "vllm", "http://h", " sk-secret-1 ", "m", 1};
    auto saved = store_settings(s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->external.api_key, "sk-secret-1");
    EXPECT_NE(row().find(R"("api_key":"")"), std::string::npos) << row();
    EXPECT_EQ(file_bytes(settings_db()).find("sk-secret"), std::string::npos);
    EXPECT_EQ(file_bytes(key_file()).find("sk-secret"), std::string::npos);  // protected, not plain
    EXPECT_EQ(load_settings().value().external.api_key, "sk-secret-1");

    // Other writers keep it; an empty key removes it.
    ASSERT_TRUE(update_settings([](AppSettings& x) {
        x.design = "light";
        return Status{};
    }));
    EXPECT_EQ(load_settings().value().external.api_key, "sk-secret-1");
    ASSERT_TRUE(update_settings([](AppSettings& x) {
        x.external.api_key.clear();
        return Status{};
    }));
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(load_settings().value().external.api_key, "");

    // A row written with the key in it (by an older build) gives the key
    // back and loses it to the protected file on the first load.
    AppSettings old;
    old.external.api_key = "sk-old";
    put_row(serialize_settings(old));
    EXPECT_EQ(load_settings().value().external.api_key, "sk-old");
    EXPECT_EQ(row(), serialize_settings(AppSettings{}));
    EXPECT_TRUE(fs::exists(key_file()));
    EXPECT_EQ(load_settings().value().external.api_key, "sk-old");
}

TEST_F(SettingsStoreTest, ConcurrentWritersKeepEachOthersChanges) {
    ASSERT_TRUE(load_settings());
    constexpr int kRounds = 30;
    auto writer = [this](std::vector<std::string> AppSettings::*list, std::string prefix) {
        return [this, list, prefix] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = update_settings([&](AppSettings& s) {
                    (s.*list).push_back(prefix + std::to_string(100 + i));
                    return Status{};
                });
                ASSERT_TRUE(r) << r.error();
            }
        };
    };
    std::thread a(writer(&AppSettings::enabled_skills, "skill-"));
    std::thread b(writer(&AppSettings::enabled_tools, "tool-"));
    // A third writer replaces a section of its own in between.
    std::thread c([this] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(update_settings([&](AppSettings& s) {
                s.model_defaults.jit_idle_minutes = static_cast<std::uint32_t>(i + 1);
                return Status{};
            }));
        }
    });
    a.join();
    b.join();
    c.join();

    auto s = load_settings();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->enabled_skills.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(s->enabled_tools.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(s->model_defaults.jit_idle_minutes, static_cast<std::uint32_t>(kRounds));
}

TEST_F(SettingsStoreTest, AFailedChangeWritesNothingAndNestingIsRefused) {
    ASSERT_TRUE(store_settings(AppSettings{}));
    const std::string before = row();
    auto refused = update_settings([](AppSettings& s) {
        s.design = "light";
        return Status(fail("нет"));
    });
    EXPECT_EQ(refused.error(), "нет");
    EXPECT_EQ(row(), before);

    std::string inner;
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
        auto nested = update_settings([](AppSettings&) { return Status{}; });
        inner = nested ? "<written>" : nested.error();
        return Status{};
    }));
    EXPECT_EQ(inner, "настройки уже сохраняются в этом потоке");
}

TEST_F(SettingsStoreTest, NobodySignedInTouchesNothing) {
    sign_out();
    const std::string login = "требуется вход в Kelno";
    EXPECT_EQ(load_settings().error(), login);
    EXPECT_EQ(store_settings(AppSettings{}).error(), login);
    EXPECT_EQ(store_settings(AppSettings{}).error(), login);
    EXPECT_EQ(update_settings([](AppSettings&) { return Status{}; }).error(), login);
    EXPECT_EQ(reset_settings().error(), login);
    EXPECT_EQ(open_settings_db().error(), login);
    EXPECT_FALSE(fs::exists(dir_ / "Kelno"));
}

}  // namespace
}  // namespace kelno::testing
