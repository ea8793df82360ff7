#include "app/setup.hpp"

#include <utility>

#include "app/app.hpp"
#include "core/account_scope.hpp"
#include "engine/model_commands.hpp"
#include "engine/model_start.hpp"
#include "engine/state.hpp"
#include "engine/stop.hpp"
#include "platform/child_slot.hpp"
#include "settings/store.hpp"
#include "voice/stop.hpp"

namespace kelno {
namespace {

constexpr TrayLabels kEnglish{"Open Kelno",      "Start model", "Stop model",
                              "Starting model…", "Voice",       "Quit Kelno"};
constexpr TrayLabels kRussian{"Открыть Kelno", "Запустить модель", "Остановить модель", "Модель запускается…",
                              "Голос",         "Закрыть Kelno"};

bool model_running(App& app) {
    std::lock_guard lock(app.states.model.mu);
    return app.states.model.status && app.states.model.status->running;
}

bool voice_running(App& app) { return holds_child_process(app.states.voice.asr_server); }

// The tray's "Stop model": ends the chat model server and forgets its status
// (an outside server in use is left alone).
void stop_model_from_tray(App& app) {
    if (auto account = app.account()) {
        (void)engine::stop_model(app, **account);
        return;
    }
    engine::stop_sidecar(app.states.sidecar);
    engine::clear_model_status(app.states.model);
}

// The tray's "Start model": the whole start on the pool, then the main window
// comes forward, where the user sees the model running or why it did not.
void start_model_from_tray(App& app, std::shared_ptr<TrayState> tray) {
    app.post_blocking([&app, tray] {
        (void)engine::spawn_model_start(app);
        tray->host->show_main_window();
    });
}

// The model item while a start runs, and after it.
void tray_start_began(AppContext& context) {
    auto tray = registered_tray(static_cast<App&>(context));
    if (!tray) return;
    tray->model_busy = true;
    tray->host->set_model_label(std::string(tray_labels(tray->english).starting_model));
    tray->host->set_model_enabled(false);
}

void tray_start_ended(AppContext& context) {
    App& app = static_cast<App&>(context);
    auto tray = registered_tray(app);
    if (!tray) return;
    tray->model_busy = false;
    const bool running = model_running(app);
    tray->model_running = running;
    const TrayLabels& labels = tray_labels(tray->english);
    tray->host->set_model_label(std::string(running ? labels.stop_model : labels.start_model));
    tray->host->set_model_enabled(true);
}

void tray_model_refresh(AppContext& context) { refresh_tray_model_item(static_cast<App&>(context)); }

constexpr engine::ModelTrayHooks kModelTray{&tray_start_began, &tray_start_ended, &tray_model_refresh};

// Starts speech recognition for the tray. This build has no speech
// recognition server to start.
Status start_voice_from_tray(App&) { return fail("распознавание речи недоступно"); }

void toggle_voice(App& app, TrayState& tray) {
    const bool was_running = voice_running(app);
    if (was_running) {
        voice::stop_voice(app.states.voice);
    } else if (auto started = start_voice_from_tray(app); !started) {
        tray.host->show_main_window();
        refresh_tray_voice_item(app);
        return;
    }
    const bool on = !was_running;
    // The choice outlives the program; not being able to store it (nobody
    // signed in, say) changes nothing here.
    if (auto account = app.account()) {
        (void)settings::update_settings(**account, [on](settings::AppSettings& s) {
            s.voice.enabled = on;
            s.voice.auto_load = on;
            return Status{};
        });
    }
    app.emit("tray:voice", voice_running(app) ? "true" : "false");
    refresh_tray_voice_item(app);
}

}  // namespace

const TrayLabels& tray_labels(bool english) { return english ? kEnglish : kRussian; }

Status setup_app(App& app, const TrayBuilder& build_tray) {
    TrayStart start;
    // At a normal start nobody is signed in yet: Russian labels, and no
    // settings are read on the GUI thread.
    if (auto account = app.account()) {
        if (auto settings = settings::load_settings(**account)) start.english = settings->language == "en";
    }
    start.model_running = model_running(app);
    start.voice_running = voice_running(app);

    KELNO_ASSIGN_OR_RETURN(auto host, build_tray(start));
    auto tray = std::make_shared<TrayState>();
    tray->host = host;
    tray->model_running = start.model_running;
    tray->voice_running = start.voice_running;
    tray->english = start.english;
    app.set_tray(std::move(tray));
    app.states.model.tray.store(&kModelTray);
    // The long-lived threads of other areas start here as those areas arrive:
    // the background job worker, the embedding servers' idle loop and the
    // chat model's idle-unload watcher.
    return {};
}

std::shared_ptr<TrayState> registered_tray(const App& app) { return app.tray(); }

void forget_tray(App& app) { app.set_tray(nullptr); }

void refresh_tray_model_item(App& app) {
    auto tray = registered_tray(app);
    if (!tray || tray->model_busy) return;
    const bool running = model_running(app);
    if (tray->model_running.exchange(running) != running) {
        const TrayLabels& labels = tray_labels(tray->english);
        tray->host->set_model_label(std::string(running ? labels.stop_model : labels.start_model));
    }
    tray->host->set_model_enabled(true);
}

void refresh_tray_voice_item(App& app) {
    auto tray = registered_tray(app);
    if (!tray) return;
    const bool running = voice_running(app);
    if (tray->voice_running.exchange(running) != running) tray->host->set_voice_checked(running);
}

void on_tray_menu(App& app, std::string_view id) {
    auto tray = registered_tray(app);
    if (!tray) return;
    if (id == kTrayShow) {
        tray->host->show_main_window();
    } else if (id == kTrayToggleModel) {
        // Ending a server may take a second: on the command thread, in order
        // with the page's commands.
        app.post([&app, tray] {
            if (model_running(app)) {
                stop_model_from_tray(app);
                refresh_tray_model_item(app);
            } else {
                start_model_from_tray(app, tray);
            }
        });
    } else if (id == kTrayToggleVoice) {
        app.post([&app, tray] { toggle_voice(app, *tray); });
    } else if (id == kTrayQuit) {
        if (app.windows != nullptr) app.windows->quit(0);
    }
}

bool on_main_window_close(App& app, std::string_view label) {
    if (label != "main") return false;
    // Whether the account closes to the tray is in its settings: read on the
    // command thread, which then hides the window or ends the application.
    app.post([&app] {
        auto tray = registered_tray(app);
        bool to_tray = false;
        if (auto account = app.account(); account && tray) {
            auto settings = settings::load_settings(**account);
            to_tray = settings && settings->close_to_tray;
        }
        // Hidden only when the tray can bring it back.
        if (to_tray) {
            tray->host->hide_main_window();
            refresh_tray_model_item(app);
            refresh_tray_voice_item(app);
        } else if (app.windows != nullptr) {
            app.windows->quit(0);
        }
    });
    return true;
}

}  // namespace kelno
