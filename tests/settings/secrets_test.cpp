// The settings' secrets (the external server's key, the proxy's password):
// a save changes the row and its secrets together whatever step a crash
// stops it at, and the proxy's password never reaches the database, a backup
// or the log, while every reader still gets the whole proxy URL.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>

#include "foundation/logging.hpp"
#include "foundation/sqlite.hpp"
#include "net/hub.hpp"
#include "net/settings_source.hpp"
#include "settings/backup.hpp"
#include "settings/normalize.hpp"
#include "settings_env.hpp"
#include "support/files.hpp"

namespace kelno::testing {
namespace {

// What the tests compare of a record; the font size tells one save from the other.
struct Saved {
    std::uint32_t font_size = 14;
    std::string api_key;
    std::string proxy;

    bool operator==(const Saved&) const = default;
};

void PrintTo(const Saved& s, std::ostream* os) {
    *os << "{font " << s.font_size << ", key \"" << s.api_key << "\", proxy \"" << s.proxy << "\"}";
}

Saved saved_of(const AppSettings& s) { return {s.font_size, s.external.api_key, s.network.proxy}; }

AppSettings record_of(const Saved& saved) {
    AppSettings s;
    s.font_size = saved.font_size;
    s.external.api_key = saved.api_key;
    s.network.proxy = saved.proxy;
    return s;
}

// The exit status of a child the save-step hook ended.
constexpr int kStopped = 70;
int g_stop_at = 0;
int g_steps = 0;

void stop_at_step(std::string_view) {
    if (++g_steps == g_stop_at) _exit(kStopped);
}

// Runs `action` in a child process that ends at the `n`-th step of its
// settings writes without unwinding anything, as a crash would. The child's
// exit status: kStopped, or 0 when the action ran to its end and succeeded.
int run_stopped_at(int n, const std::function<Status()>& action) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        g_stop_at = n;
        g_steps = 0;
        settings::ScopedSaveSteps hook(&stop_at_step);
        _exit(action() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SettingsSecretsTest : public SettingsTest {
protected:
    // The names of the profile folder's pending secret files ("<purpose>.<hex>.dpapi").
    std::vector<std::string> pending_files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(profile())) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".dpapi") && name != "external-api-key.dpapi" &&
                name != "proxy-password.dpapi") {
                out.push_back(name);
            }
        }
        return out;
    }
    // The value of a row of app_settings, or "<none>".
    std::string row(std::string_view key) {
        auto db = sqlite::Db::open(settings_db(), {.mode = sqlite::OpenMode::ReadOnly});
        if (!db) return "<no db: " + db.error() + ">";
        auto st = db->prepare("SELECT value FROM app_settings WHERE key = ?1");
        if (!st || !st->bind_text(1, key)) return "<no statement>";
        auto has = st->step();
        return has && *has ? st->column_text(0) : "<none>";
    }
    // Every byte the settings database keeps on disk, its journals included.
    std::string database_bytes() const {
        std::string out;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            out += test::read_file(settings_db().string() + suffix);
        }
        return out;
    }
};

TEST_F(SettingsSecretsTest, ACrashAtAnyStepLeavesTheRowAndSecretsOfOneSave) {
    const std::string proxy = "http://alice:old-pass@proxy.example:3128";
    const Saved before{16, "sk-old", proxy};
    struct Case {
        const char* name;
        Saved from;
        std::optional<Saved> to;  // none: the stored record is removed
    };
    const Case cases[] = {
        {"a new key", before, Saved{18, "sk-new", proxy}},
        {"the key cleared", before, Saved{18, "", proxy}},
        {"a first key", Saved{16, "", ""}, Saved{18, "sk-new", ""}},
        {"a new key and proxy password", before,
         Saved{18, "sk-new", "http://alice:new-pass@proxy.example:3128"}},
        {"the proxy password dropped", before, Saved{18, "sk-old", "http://proxy.example:3128"}},
        {"the record removed", before, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Saved after_save = c.to ? *c.to : saved_of(AppSettings{});
        bool finished = false;
        for (int step = 1; step <= 40 && !finished; ++step) {
            SCOPED_TRACE("stopped at step " + std::to_string(step));
            // Storing the starting record also finishes, or sweeps away,
            // whatever the previous round's crash left.
            auto start = store_settings(record_of(c.from));
            ASSERT_TRUE(start) << start.error();
            ASSERT_EQ(saved_of(load_settings().value()), c.from);
            EXPECT_EQ(pending_files(), std::vector<std::string>{});
            EXPECT_EQ(row("app.secrets"), "<none>");

            const int status = run_stopped_at(step, [&]() -> Status {
                if (!c.to) return remove_settings();
                auto saved = store_settings(record_of(*c.to));
                return saved ? Status{} : Status(fail(saved.error()));
            });
            ASSERT_TRUE(status == kStopped || status == 0) << "child exit status " << status;
            finished = status == 0;

            auto loaded = load_settings();
            ASSERT_TRUE(loaded) << loaded.error();
            const Saved now = saved_of(*loaded);
            EXPECT_TRUE(now == c.from || now == after_save) << ::testing::PrintToString(now);
            if (finished) {
                EXPECT_EQ(now, after_save);
            }
            // A load finishes a committed save that was not finished.
            EXPECT_EQ(row("app.secrets"), "<none>");
        }
        EXPECT_TRUE(finished) << "the save never ran to its end";
    }
}

TEST_F(SettingsSecretsTest, TheProxyPasswordStaysOutOfTheDatabaseTheBackupAndTheLog) {
    const std::string entered = "http://alice:pr0xy-s3cret@proxy.example:3128";
    const std::string imported = "socks5h://bob:imp0rt-s3cret@proxy.example:1080";
    auto handle = app_.account();
    ASSERT_TRUE(handle);

    // Everything runs in a child whose standard output, where the log goes,
    // is a file: the logger is installed once per process, here at its most
    // talkative.
    std::FILE* log_file = std::tmpfile();
    ASSERT_NE(log_file, nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(log_file), STDOUT_FILENO);
        setenv("KELNO_LOG", "trace", 1);
        setenv("NO_COLOR", "1", 1);
        for (const char* name : {"KELNO_PROXY", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
        (void)log::init();

        // A row written by an older build, password and all: read back
        // whole, and the password leaves the row on the first load.
        AppSettings old;
        old.external.api_key = "sk-row-s3cret";
        old.network.proxy = "http://carol:row-s3cret@proxy.example:8080";
        {
            auto db = open_settings_db();
            EXPECT_TRUE(db &&
                        db->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('app', ?1)",
                                    serialize_settings(old)));
        }
        EXPECT_EQ(saved_of(load_settings().value()),
                  (Saved{14, "sk-row-s3cret", "http://carol:row-s3cret@proxy.example:8080"}));
        EXPECT_EQ(database_bytes().find("row-s3cret"), std::string::npos);  // not even in free space
        EXPECT_EQ(row("app"), serialize_settings([] {
                      AppSettings s;
                      s.network.proxy = "http://carol@proxy.example:8080";
                      return s;
                  }()));

        // Entered on the page: the row keeps the URL without the password,
        // every reader gets it whole.
        AppSettings s;
        s.network.proxy = entered + "/";
        EXPECT_EQ(store_settings(s).value().network.proxy, entered);
        EXPECT_NE(row("app").find(R"("proxy":"http://alice@proxy.example:3128")"), std::string::npos)
            << row("app");
        EXPECT_EQ(load_settings().value().network.proxy, entered);
        const net::SettingsSource source = net::account_network_settings(*handle);
        EXPECT_EQ(source().proxy, entered);
        EXPECT_EQ(net::proxy_url(source), entered);
        const std::string protected_bytes = test::read_file(profile() / "proxy-password.dpapi");
        EXPECT_FALSE(protected_bytes.empty());
        EXPECT_EQ(protected_bytes.find("s3cret"), std::string::npos);

        // Other writers keep it.
        EXPECT_TRUE(update_settings([](AppSettings& x) {
            x.design = "light";
            return Status{};
        }));
        EXPECT_EQ(load_settings().value().network.proxy, entered);

        // The backup leaves the password out; one that carries a password
        // has it stored protected.
        auto text = settings::export_settings(account());
        EXPECT_TRUE(text);
        if (text) {
            EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
            EXPECT_NE(text->find(R"("proxy": "http://alice@proxy.example:3128")"), std::string::npos)
                << *text;
            const std::string exported = "http://alice@proxy.example:3128";
            std::string backup = *text;
            backup.replace(backup.find(exported), exported.size(), imported);
            auto got = settings::import_settings(account(), backup);
            EXPECT_TRUE(got && got->network.proxy == imported);
        }
        EXPECT_EQ(load_settings().value().network.proxy, imported);
        EXPECT_EQ(source().proxy, imported);

        // A password file that cannot be read counts as none (and is logged).
        test::write_file(profile() / "proxy-password.dpapi", "damaged");
        EXPECT_EQ(load_settings().value().network.proxy, "socks5h://bob@proxy.example:1080");

        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::rewind(log_file);
    std::string log;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log_file)) > 0;) log.append(buf, n);
    std::fclose(log_file);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("пароль прокси не читается"), std::string::npos) << log;  // the log was caught
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    const std::string bytes = database_bytes();
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    EXPECT_EQ(load_settings().value().network.proxy, "socks5h://bob@proxy.example:1080");
}

}  // namespace
}  // namespace kelno::testing
