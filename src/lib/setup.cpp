#include "lib/setup.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "agent/stop.hpp"
#include "engine/state.hpp"
#include "engine/stop.hpp"
#include "lib/app.hpp"
#include "lib/child_slot.hpp"
#include "memory/embed_stop.hpp"
#include "python_worker/stop.hpp"
#include "settings/store.hpp"
#include "skills_mcp/stop.hpp"
#include "tools/browser_sessions.hpp"
#include "voice/stop.hpp"

namespace kelno {
namespace {

constexpr TrayLabels kEnglish{"Open Kelno", "Start model", "Stop model", "Starting model…",
                              "Voice", "Quit Kelno"};
constexpr TrayLabels kRussian{"Открыть Kelno", "Запустить модель", "Остановить модель",
                              "Модель запускается…", "Голос", "Закрыть Kelno"};

// One tray per application; applications are few (one in the program).
std::mutex trays_mu;
std::vector<std::pair<const App*, std::shared_ptr<TrayState>>> trays;

bool model_running(App& app) {
    std::lock_guard lock(app.state.model.mu);
    return app.state.model.status && app.state.model.status->running;
}

bool voice_running(App& app) { return holds_child_process(app.state.voice.asr_server); }

// The tray's "Stop model": ends the chat model server and forgets its status.
void stop_model_from_tray(App& app) {
    stop_sidecar(app.state.sidecar);
    clear_model_status(app.state.model);
}

// The tray's "Start model". The model start belongs to the engine, which this
// build does not have yet; the tray then does what it does when a start
// fails: it brings the main window forward, where the user sees why.
void start_model_from_tray(App&, TrayState& tray) { tray.host->show_main_window(); }

// Starts speech recognition for the tray. This build has no speech
// recognition server to start.
Status start_voice_from_tray(App&) { return fail("распознавание речи недоступно"); }

void toggle_voice(App& app, TrayState& tray) {
    const bool was_running = voice_running(app);
    if (was_running) {
        stop_voice(app.state.voice);
    } else if (auto started = start_voice_from_tray(app); !started) {
        tray.host->show_main_window();
        refresh_tray_voice_item(app);
        return;
    }
    const bool on = !was_running;
    // The choice outlives the program; not being able to store it changes nothing here.
    (void)update_settings([on](AppSettings& s) {
        s.voice.enabled = on;
        s.voice.auto_load = on;
        return Status{};
    });
    app.emit("tray:voice", voice_running(app) ? "true" : "false");
    refresh_tray_voice_item(app);
}

}  // namespace

const TrayLabels& tray_labels(bool english) { return english ? kEnglish : kRussian; }

Status setup_app(App& app, const TrayBuilder& build_tray) {
    TrayStart start;
    // At a normal start nobody is signed in yet: Russian labels.
    if (auto settings = load_settings()) start.english = settings->language == "en";
    start.model_running = model_running(app);
    start.voice_running = voice_running(app);

    auto host = build_tray(start);
    if (!host) return fail(std::move(host.error()));
    auto tray = std::make_shared<TrayState>();
    tray->host = *host;
    tray->model_running = start.model_running;
    tray->voice_running = start.voice_running;
    tray->english = start.english;
    {
        std::lock_guard lock(trays_mu);
        std::erase_if(trays, [&](const auto& entry) { return entry.first == &app; });
        trays.emplace_back(&app, std::move(tray));
    }
    // The long-lived threads of other areas start here as those areas arrive:
    // the background job worker, the embedding servers' idle loop and the
    // chat model's idle-unload watcher.
    return {};
}

std::shared_ptr<TrayState> registered_tray(const App& app) {
    std::lock_guard lock(trays_mu);
    for (const auto& [owner, tray] : trays) {
        if (owner == &app) return tray;
    }
    return nullptr;
}

void forget_tray(const App& app) {
    std::lock_guard lock(trays_mu);
    std::erase_if(trays, [&](const auto& entry) { return entry.first == &app; });
}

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
        if (model_running(app)) {
            stop_model_from_tray(app);
            refresh_tray_model_item(app);
        } else {
            start_model_from_tray(app, *tray);
        }
    } else if (id == kTrayToggleVoice) {
        toggle_voice(app, *tray);
    } else if (id == kTrayQuit) {
        if (app.windows != nullptr) app.windows->quit(0);
    }
}

bool on_main_window_close(App& app, std::string_view label) {
    if (label != "main") return false;
    auto tray = registered_tray(app);
    auto settings = load_settings();
    // Hidden only when the tray can bring it back.
    if (settings && settings->close_to_tray && tray) {
        tray->host->hide_main_window();
        refresh_tray_model_item(app);
        refresh_tray_voice_item(app);
        return true;
    }
    if (app.windows != nullptr) app.windows->quit(0);
    return true;
}

void wind_down(App& app) {
    (void)stop_agent();
    close_cdp_session();
    close_browse_client();
    stop_all_workers(*app.state.workers);
    stop_all_skill_mcp_servers(*app.state.mcp);
    stop_voice(app.state.voice);
    stop_sidecar(app.state.sidecar);
    stop_embedding_servers();
}

}  // namespace kelno
