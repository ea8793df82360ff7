// Opening outside links: what reaches xdg-open (a fake one on PATH that
// writes down its arguments and environment), and what is refused.

#include "app/open_external.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_commands.hpp"
#include "app/app_fixture.hpp"
#include "platform/orphans.hpp"

namespace kelno::test {
namespace {

// Children of this process: still running, or ended and not reaped.
struct Children {
    int running = 0;
    int zombies = 0;
};

Children children() {
    Children count;
    DIR* dir = ::opendir("/proc");
    // If /proc cannot be opened, both counts stay zero, so the wait loop at the end of the first
    // test ends at once and its checks pass.
    if (dir == nullptr) return count;
    while (const dirent* e = ::readdir(dir)) {
        // Only entries whose names start with a digit are process directories; entries such as
        // "self" or "cpuinfo" are skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The command name sits in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last ')'. For example, "123 (xdg-open) Z 456 ..." yields state 'Z' and
        // parent 456.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid()) {
            // Only processes whose parent is this test process are counted; state 'Z' means the
            // process has ended but has not been reaped.
            ++(state == 'Z' ? count.zombies : count.running);
        }
    }
    ::closedir(dir);
    return count;
}

class OpenExternalTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        bin_ = dir() / "bin";
        fs::create_directories(bin_);
        log_ = dir() / "xdg-open.log";
        const fs::path fake = bin_ / "xdg-open";
        // The script writes the argument count, each argument in brackets, and the owner variable
        // or "unset" into a .tmp file, then renames it. The log therefore appears complete all at
        // once, and opened(), which polls only for its existence, never reads a half-written file.
        std::ofstream(fake) << "#!/bin/sh\n"
                               "{ printf '%s\\n' \"$#\"\n"
                               "  for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                               "  printf 'owner=%s\\n' \"${KELNO_WEBVIEW_OWNER-unset}\"\n"
                               "} > \"$KELNO_TEST_OPEN_LOG.tmp\" && mv \"$KELNO_TEST_OPEN_LOG.tmp\" "
                               "\"$KELNO_TEST_OPEN_LOG\"\n";
        // owner_all makes the script executable, which it must be for a PATH lookup to run it.
        fs::permissions(fake, fs::perms::owner_all);
        // The fake's directory comes first in PATH, so it is found before any real xdg-open in
        // /usr/bin or /bin.
        path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
        log_env_.emplace("KELNO_TEST_OPEN_LOG", log_.string());
        // The program's own mark must not reach the browser.
        owner_.emplace(std::string(kWebviewOwnerVariable).c_str(), "1:1");
    }

    // The ScopedEnv holders are destroyed in reverse order of their creation, before the base
    // fixture's own teardown runs.
    void TearDown() override {
        owner_.reset();
        log_env_.reset();
        path_.reset();
        AppTest::TearDown();
    }

    // What the fake xdg-open wrote down, once it has.
    std::string opened() {
        // If no log appears within five seconds, the empty text returned fails the caller's
        // comparison instead of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(log_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // Removing the log means the next case starts without one, so a refused case can check
        // that no new log was written.
        fs::remove(log_);
        return text;
    }

    fs::path bin_, log_;
    std::optional<ScopedEnv> path_, log_env_, owner_;
};

TEST_F(OpenExternalTest, OpensTrimmedHttpLinksAsOneArgument) {
    sign_in();
    struct Case {
        const char* url;
        const char* opened;  // nullptr: refused with `error`
        const char* error;
    };
    constexpr const char* kScheme = "разрешены только http(s)-ссылки";
    constexpr const char* kChars = "ссылка содержит недопустимые символы";
    const Case cases[] = {
        {" https://пример.рф/a b ", "https://пример.рф/a b", nullptr},
        {"\u00a0http://x.test/?q=ы\u0085", "http://x.test/?q=ы", nullptr},
        {"\u3000https://x.test/#a'b<c>\u2029", "https://x.test/#a'b<c>", nullptr},
        {"http://", "http://", nullptr},
        {"HTTPS://x", nullptr, kScheme},
        {"Http://x", nullptr, kScheme},
        {"ftp://x.test/", nullptr, kScheme},
        {"file:///etc/passwd", nullptr, kScheme},
        {"javascript:alert(1)", nullptr, kScheme},
        {"http:/", nullptr, kScheme},
        {"   ", nullptr, kScheme},
        {"https://x.test/a\tb", nullptr, kChars},
        {"https://x.test/a\nb", nullptr, kChars},
        {"https://x.test/a\"b", nullptr, kChars},
        {"https://x.test/a\u0085b", nullptr, kChars},
        {"https://x.test/a\u009fb", nullptr, kChars},
        {"https://x.test/a\x7f", nullptr, kChars},
    };
    for (const Case& c : cases) {
        // The loop runs in order, and each accepted case consumes its log before the next call.
        const Status st = open_external(app, c.url);
        if (c.opened == nullptr) {
            ASSERT_FALSE(st) << c.url;
            EXPECT_EQ(st.error(), c.error) << c.url;
            EXPECT_FALSE(fs::exists(log_)) << c.url;
            continue;
        }
        ASSERT_TRUE(st) << c.url << ": " << st.error();
        EXPECT_EQ(opened(), "1\n[" + std::string(c.opened) + "]\nowner=unset\n") << c.url;
    }

    // The last xdg-open may still be on its way out after writing its log;
    // once it has ended, its reaper must not leave it a zombie.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Children are polled every 10 ms for up to five seconds until neither running nor unreaped
    // ones remain.
    Children left = children();
    while ((left.running > 0 || left.zombies > 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = children();
    }
    EXPECT_EQ(left.zombies, 0);
    EXPECT_EQ(left.running, 0);
}

TEST_F(OpenExternalTest, NeedsASignedInUserAndXdgOpen) {
    // This call happens before sign_in(), so it is refused for lack of a signed-in user.
    EXPECT_EQ(open_external(app, "https://x.test/").error(), "требуется вход в Kelno");

    // Through the command entry, a missing argument is answered first.
    const CommandResult answer = run_command(app_command_entries(), app, "open_external");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "command open_external missing required key url");

    sign_in();
    // The test never creates this directory, so the lookup of xdg-open fails and the error carries
    // the system's text for that failure.
    path_.emplace("PATH", (dir() / "empty").string());
    const Status st = open_external(app, "https://x.test/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "не удалось открыть ссылку: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
}  // namespace kelno::test
