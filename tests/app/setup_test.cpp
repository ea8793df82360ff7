// The setup hook, the tray's items and refreshers, closing the main window,
// the wind-down at quit, and the retrieval window.

#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/account_services.hpp"
#include "app/app_fixture.hpp"
#include "app/command_bridge.hpp"
#include "app/rag_window.hpp"
#include "engine/state.hpp"
#include "foundation/sqlite.hpp"
#include "foundation/thread_check.hpp"
#include "platform/child_slot.hpp"
#include "platform/helpers.hpp"
#include "platform/process.hpp"
#include "settings/store.hpp"
#include "support/files.hpp"

namespace kelno::test {
namespace {

using engine::ModelStatus;
using settings::AppSettings;
using settings::load_settings;
using settings::SettingsChange;
using settings::update_settings;
using Calls = std::vector<std::string>;

class SetupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        app.windows = &windows;
        app.events = &events;
    }

    // Runs the setup hook with the recording desktop as the tray.
    TrayStart setup() {
        TrayStart seen;
        auto st = setup_app(app, [&](const TrayStart& start) -> Result<DesktopHost*> {
            seen = start;
            return &desktop;
        });
        EXPECT_TRUE(st) << st.error();
        return seen;
    }

    void set_model_running(bool running) {
        std::lock_guard lock(app.states.model.mu);
        app.states.model.status.emplace().running = running;
    }

    // A long sleep in the speech-recognition slot; answers its marker.
    std::string start_voice_child() {
        const std::string marker = test::marker();
        platform::ProcessSpec spec;
        spec.program = "sleep";
        spec.args = {marker};
        auto child = platform::spawn_process(spec);
        EXPECT_TRUE(child) << child.error();
        if (child) store_child_process(app.states.voice.asr_server, std::move(*child));
        // Until the child has run `sleep`, its command line is still ours.
        for (int i = 0; i < 500 && test::processes_with(marker).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return marker;
    }

    void change_settings(const SettingsChange& change) {
        auto s = update_settings(account(), change);
        ASSERT_TRUE(s) << s.error();
    }

    RecordingDesktop desktop;
    RecordingWindows windows;
    RecordingEvents events;
};

TEST_F(SetupTest, TrayStartsInTheSignedInLanguageAndState) {
    // Nobody signed in (the normal start): Russian.
    EXPECT_FALSE(setup().english);
    ASSERT_NE(registered_tray(app), nullptr);
    EXPECT_FALSE(registered_tray(app)->english);

    sign_in();
    for (const char* language : {"en", "ru"}) {
        change_settings([&](AppSettings& s) {
            s.language = language;
            return Status{};
        });
        EXPECT_EQ(setup().english, std::string(language) == "en") << language;
        EXPECT_EQ(registered_tray(app)->english, std::string(language) == "en") << language;
    }

    set_model_running(true);
    start_voice_child();
    const TrayStart start = setup();
    EXPECT_TRUE(start.model_running);
    EXPECT_TRUE(start.voice_running);
    EXPECT_TRUE(registered_tray(app)->model_running);
    EXPECT_TRUE(registered_tray(app)->voice_running);
    stop_child_process(app.states.voice.asr_server);
}

TEST_F(SetupTest, TrayThatCannotBeBuiltStopsTheStart) {
    auto st = setup_app(app, [](const TrayStart&) -> Result<DesktopHost*> {
        return fail("не удалось создать значок в трее");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "не удалось создать значок в трее");
    EXPECT_EQ(registered_tray(app), nullptr);
}

TEST_F(SetupTest, RefreshersChangeAnItemOnlyWhenItsStateChanges) {
    // Before the tray exists they do nothing.
    refresh_tray_model_item(app);
    refresh_tray_voice_item(app);
    setup();
    EXPECT_EQ(desktop.take(), Calls{});

    set_model_running(true);
    refresh_tray_model_item(app);
    EXPECT_EQ(desktop.take(), (Calls{"model label: Остановить модель", "model enabled: yes"}));
    refresh_tray_model_item(app);
    EXPECT_EQ(desktop.take(), Calls{"model enabled: yes"});

    // While a start is under way the item keeps its "starting" look.
    registered_tray(app)->model_busy = true;
    set_model_running(false);
    refresh_tray_model_item(app);
    EXPECT_EQ(desktop.take(), Calls{});
    registered_tray(app)->model_busy = false;
    refresh_tray_model_item(app);
    EXPECT_EQ(desktop.take(), (Calls{"model label: Запустить модель", "model enabled: yes"}));

    const std::string marker = start_voice_child();
    refresh_tray_voice_item(app);
    refresh_tray_voice_item(app);
    EXPECT_EQ(desktop.take(), Calls{"voice checked: yes"});
    stop_child_process(app.states.voice.asr_server);
    refresh_tray_voice_item(app);
    EXPECT_EQ(desktop.take(), Calls{"voice checked: no"});
    EXPECT_TRUE(gone_within(marker));
}

TEST_F(SetupTest, ClosingTheMainWindowHidesItOnlyWhenTheAccountAsks) {
    struct Case {
        const char* what;
        const char* label;
        bool signed_in;
        bool close_to_tray;
        bool tray;
        bool handled;
        Calls desktop;
        std::vector<int> quits;
    };
    const Case cases[] = {
        {"another window is left to the shell", "rag", true, true, true, false, {}, {}},
        {"nobody signed in: exit", "main", false, false, true, true, {}, {0}},
        {"close_to_tray off: exit", "main", true, false, true, true, {}, {0}},
        {"close_to_tray on: hidden, items refreshed",
         "main",
         true,
         true,
         true,
         true,
         {"hide main", "model enabled: yes"},
         {}},
        // Hiding with no tray to bring the window back would strand the user.
        {"close_to_tray on, no tray: exit", "main", true, true, false, true, {}, {0}},
    };
    for (const Case& c : cases) {
        sign_out();
        forget_tray(app);
        windows.quits.clear();
        if (c.signed_in) {
            sign_in();
            change_settings([&](AppSettings& s) {
                s.close_to_tray = c.close_to_tray;
                return Status{};
            });
        }
        if (c.tray) setup();
        (void)desktop.take();

        EXPECT_EQ(on_main_window_close(app, c.label), c.handled) << c.what;
        EXPECT_EQ(desktop.take(), c.desktop) << c.what;
        EXPECT_EQ(windows.quits, c.quits) << c.what;
    }
}

TEST_F(SetupTest, TrayItemsShowQuitAndIgnoreUnknownIds) {
    setup();
    const std::string marker = start_voice_child();

    on_tray_menu(app, "show");
    EXPECT_EQ(desktop.take(), Calls{"show main"});

    on_tray_menu(app, "Show");
    on_tray_menu(app, "");
    EXPECT_EQ(desktop.take(), Calls{});
    EXPECT_EQ(windows.quits, std::vector<int>{});

    // "quit" only asks for the exit; the wind-down follows the loop's end.
    on_tray_menu(app, "quit");
    EXPECT_EQ(windows.quits, std::vector<int>{0});
    EXPECT_TRUE(holds_child_process(app.states.voice.asr_server));
    EXPECT_EQ(test::processes_with(marker).size(), 1u);
    stop_child_process(app.states.voice.asr_server);
}

TEST_F(SetupTest, VoiceItemStopsRecognitionAndRemembersTheChoice) {
    sign_in();
    change_settings([](AppSettings& s) {
        s.voice.enabled = true;
        s.voice.auto_load = true;
        return Status{};
    });
    const std::string marker = start_voice_child();
    setup();
    (void)desktop.take();

    on_tray_menu(app, "toggle_voice");
    EXPECT_FALSE(holds_child_process(app.states.voice.asr_server));
    EXPECT_TRUE(gone_within(marker));
    auto s = load_settings(account());
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->voice.enabled);
    EXPECT_FALSE(s->voice.auto_load);
    using Events = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events.take(), (Events{{"tray:voice", "false"}}));
    EXPECT_EQ(desktop.take(), Calls{"voice checked: no"});

    // Starting it again fails in this build: the user is sent to the main
    // window, and neither the settings nor the pages hear of it.
    change_settings([](AppSettings& s) {
        s.voice.enabled = true;
        s.voice.auto_load = false;
        return Status{};
    });
    on_tray_menu(app, "toggle_voice");
    EXPECT_EQ(desktop.take(), Calls{"show main"});
    EXPECT_EQ(events.take(), Events{});
    s = load_settings(account());
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->voice.enabled);
    EXPECT_FALSE(s->voice.auto_load);
}

TEST_F(SetupTest, ModelItemStopsARunningModel) {
    setup();
    set_model_running(true);
    refresh_tray_model_item(app);
    (void)desktop.take();

    on_tray_menu(app, "toggle_model");
    {
        std::lock_guard lock(app.states.model.mu);
        EXPECT_FALSE(app.states.model.status.has_value());
    }
    EXPECT_EQ(desktop.take(), (Calls{"model label: Запустить модель", "model enabled: yes"}));

    // Nobody signed in, so no model start: the main window comes forward instead.
    on_tray_menu(app, "toggle_model");
    EXPECT_EQ(desktop.take(), Calls{"show main"});
}

// The GTK thread only sends: the tray's voice item and the close hook hand
// their work to the command thread, so the window keeps painting while that
// work waits (here on a settings database another program holds locked).
// A start from the tray shows itself on the item while it runs and the
// outcome after it, also when it fails; then the main window comes forward.
TEST_F(SetupTest, ModelItemFollowsAStartThatFails) {
    sign_in();
    setup();
    write_file(root() / "recipes.json",
               R"({"llama_cpp": {"repo": "r", "release": "b1", "asset_windows": "w", "asset_cudart": "c",)"
               R"( "license": "MIT"}, "profiles": {}})");
    fs::create_directories(dir() / "machine");
    app.states.profile.sources.sys_root = dir() / "machine";
    app.states.profile.sources.proc_root = dir() / "machine";
    app.states.profile.sources.nvidia_smi = dir() / "machine" / "none";
    on_tray_menu(app, "toggle_model");
    EXPECT_EQ(desktop.take(), (Calls{"model label: Модель запускается…", "model enabled: no",
                                     "model label: Запустить модель", "model enabled: yes", "show main"}));
}

TEST_F(SetupTest, TrayAndCloseHookNeverWaitOnTheGuiThread) {
    CommandBridge bridge(app);
    app.work = &bridge;
    sign_in();
    change_settings([](AppSettings& s) {
        s.close_to_tray = true;
        return Status{};
    });
    const std::string marker = start_voice_child();
    setup();
    (void)desktop.take();

    auto holder = sqlite::Db::open(account().paths().settings_db);
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
    {
        ScopedThreadRole gui(ThreadRole::Gui);
        const auto start = std::chrono::steady_clock::now();
        on_tray_menu(app, "toggle_voice");
        EXPECT_TRUE(on_main_window_close(app, "main"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(holder->exec("COMMIT"));

    // The command thread finishes both, in order, once the lock is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Calls seen;
    while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        for (auto& call : desktop.take()) seen.push_back(std::move(call));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, (Calls{"voice checked: no", "hide main", "model enabled: yes"}));
    EXPECT_TRUE(gone_within(marker));
    EXPECT_FALSE(load_settings(account())->voice.enabled);
    app.work = nullptr;
}

// Core I/O that slips onto the GTK thread is caught by the thread checks.
TEST_F(SetupTest, CoreIoOnTheGuiThreadBreaksTheThreadRule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    (void)start_voice_child();
    setup();
    EXPECT_EXIT(
        {
            ScopedThreadRole gui(ThreadRole::Gui);
            stop_child_process(app.states.voice.asr_server);
        },
        ::testing::ExitedWithCode(101), "нарушено правило потоков: не в потоке окон");
    stop_child_process(app.states.voice.asr_server);
}

TEST_F(SetupTest, WindDownEndsTheChildrenItOwns) {
    const std::string marker = start_voice_child();
    ASSERT_EQ(test::processes_with(marker).size(), 1u);
    wind_down(app);
    EXPECT_FALSE(holds_child_process(app.states.voice.asr_server));
    EXPECT_TRUE(gone_within(marker));
    // Nothing left to end: a second wind-down is harmless.
    wind_down(app);
}

TEST_F(SetupTest, RetrievalWindowOpensForASignedInUser) {
    EXPECT_EQ(rag_open_window(app).error(), "требуется вход в Kelno");
    EXPECT_TRUE(windows.opened.empty());

    sign_in();
    ASSERT_TRUE(rag_open_window(app));
    ASSERT_EQ(windows.opened.size(), 1u);
    const WindowSpec& spec = windows.opened[0];
    EXPECT_EQ(spec.label, WindowLabel{"rag"});
    EXPECT_EQ(spec.title, "Kelno — RAG (дообучение корпусом)");
    EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(900, 600));
    EXPECT_TRUE(spec.maximized);

    windows.next_open = fail("окно с такой меткой уже есть");
    EXPECT_EQ(rag_open_window(app).error(), "не удалось открыть окно RAG: окно с такой меткой уже есть");

    app.windows = nullptr;  // the console program has no windows
    EXPECT_TRUE(rag_open_window(app).error().starts_with("не удалось открыть окно RAG: "));
}

}  // namespace
}  // namespace kelno::test
