#pragma once
// A private data root per test (APPDATA points into a fresh temporary
// folder), signing in without the account database, and recording stand-ins
// for the shell's side of the application.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "core/events.hpp"
#include "core/session.hpp"
#include "support/command_call.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::test {

namespace fs = std::filesystem;

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(appdata_.open("kelno-app")); }

    void TearDown() override {
        sign_out();
        appdata_.close();
    }

    // The data root of this test.
    fs::path root() const { return appdata_.root(); }
    fs::path dir() const { return appdata_.dir(); }

    // Signs `user_id` in, as a registered account or a guest.
    void sign_in(const std::string& user_id = "u1", bool guest = false) {
        IssuedSession issued{UserId{user_id}, Login{"login_" + user_id}, "Имя", SessionToken{random_token()},
                             false};
        ASSERT_TRUE(app.sessions().begin(issued, guest));
    }

    void sign_out() { end_active_session(app); }

    // The signed-in account's scope; fails the test when nobody is signed in.
    AccountScope& account() {
        auto scope = app.account();
        EXPECT_TRUE(scope) << scope.error();
        return **scope;
    }

    App app;

private:
    TempAppdata appdata_;
};

// The shell's side of the tray and the main window: every call, in order.
class RecordingDesktop final : public DesktopHost {
public:
    void set_model_label(std::string label) override { add("model label: " + label); }
    void set_model_enabled(bool enabled) override {
        add(std::string("model enabled: ") + (enabled ? "yes" : "no"));
    }
    void set_voice_checked(bool checked) override {
        add(std::string("voice checked: ") + (checked ? "yes" : "no"));
    }
    void show_main_window() override { add("show main"); }
    void hide_main_window() override { add("hide main"); }

    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(calls_, {});
    }

private:
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

class RecordingWindows final : public WindowHost {
public:
    Status open_window(const WindowSpec& spec) override {
        opened.push_back(spec);
        return next_open;
    }
    void quit(int code) override { quits.push_back(code); }

    std::vector<WindowSpec> opened;
    std::vector<int> quits;
    Status next_open;
};

class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json, std::optional<std::string> target) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), std::move(payload_json));
        (void)target;
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace kelno::test
