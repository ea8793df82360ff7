// The idle unload of the chat model (one look at a time with the time given,
// and the account's watcher thread) and loaded_instances, with the fake
// llama-server held as the chat server.

#include "engine/idle_unload.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "app/app_fixture.hpp"
#include "engine/loaded_instances.hpp"
#include "engine/model_state.hpp"
#include "engine/sidecar.hpp"
#include "engine/stop.hpp"
#include "server/sidecar_fixture.hpp"
#include "settings/store.hpp"

namespace kelno::test {
namespace {

using Json = nlohmann::ordered_json;
using engine::model_activity;

constexpr std::uint64_t kStart = 1'700'000'000'000;  // Unix ms of the last model use
constexpr std::uint64_t kMinute = 60'000;

// Holds the fake server as the account's chat server and runs idle passes with an explicit now, so
// every limit can be hit to the millisecond.
class IdleUnloadTest : public SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        ASSERT_TRUE(appdata_.open("kelno-idle"));
        app.events = &events_;
        app.states.sidecar.chat_port = port_;
        app.states.sidecar.limits = short_limits();
        app.states.sidecar.limits.idle_pass = 1h;  // the watcher stays out of the single looks
        // The activity counters live in model_activity(), not in app, so each test sets a known
        // last use here and TearDown zeroes them for the next one.
        set_activity(kStart, 0);
        // A signed-in account is needed both for the settings the pass reads and for look, which
        // dereferences app.account().
        ASSERT_TRUE(session_.begin("u1"));
    }
    void TearDown() override {
        // Ending the session first stops the account's watcher before the server it could act on
        // is stopped.
        session_.end();
        engine::stop_sidecar(app.states.sidecar);
        set_activity(0, 0);
        appdata_.close();
        SidecarTest::TearDown();
    }

    static void set_activity(std::uint64_t last_ms, std::uint64_t in_flight) {
        model_activity().last_activity_ms.store(last_ms);
        model_activity().in_flight.store(in_flight);
    }

    // Starts the fake and holds it as the chat server, with a running status.
    void hold_server(std::optional<std::uint32_t> gpu_layers = std::nullopt) {
        auto process = launch(recipe());
        ASSERT_TRUE(process) << process.error();
        (*process)->offload.gpu_layers = gpu_layers;
        std::lock_guard lock(app.states.sidecar.mu);
        app.states.sidecar.process = std::move(*process);
        engine::ModelStatus status;
        status.running = true;
        engine::store_status(app.states.model, status);
    }
    bool held() {
        std::lock_guard lock(app.states.sidecar.mu);
        return app.states.sidecar.process != nullptr;
    }
    void set_jit(bool enabled, std::uint32_t minutes) {
        ASSERT_TRUE(settings::update_settings(**app.account(), [&](settings::AppSettings& s) {
            s.model_defaults.jit_enabled = enabled;
            s.model_defaults.jit_idle_minutes = minutes;
            return Status{};
        }));
    }
    // Runs one idle pass at the given time; true means this pass unloaded the server.
    bool look(std::uint64_t now_ms) { return engine::idle_unload_pass(app, **app.account(), now_ms); }

    App app;
    TempAppdata appdata_;
    RecordingEvents events_;
    TestSession session_{app};
};

TEST_F(IdleUnloadTest, IdlePastTheLimitUnloads) {
    struct Case {
        std::uint32_t configured, applied;
    };
    // The configured minutes are clamped to 1..1440: 0 becomes 1 and 5000 becomes 1440. For 60 the
    // limit is kStart + 3,600,000 ms; one millisecond before it the server stays, and exactly at
    // it the server goes.
    for (const Case c : {Case{0, 1}, Case{60, 60}, Case{5000, 1440}}) {
        SCOPED_TRACE(c.configured);
        hold_server();
        set_jit(true, c.configured);
        const std::uint64_t limit = kStart + c.applied * kMinute;
        EXPECT_FALSE(look(limit - 1));
        EXPECT_TRUE(held());
        EXPECT_TRUE(events_.take().empty());

        EXPECT_TRUE(look(limit));
        EXPECT_FALSE(held());
        EXPECT_TRUE(port_free(port_));
        EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{});
        // An unload clears more than the process: the port is freed, no fake child is left, the
        // status returns to its default, and one event reports the name and the applied minutes.
        EXPECT_EQ(engine::snapshot(app.states.model), engine::ModelStatus{});
        const auto events = events_.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "model:idle-unloaded");
        EXPECT_EQ(events[0].second, R"({"name":"Tiny","minutes":)" + std::to_string(c.applied) + "}");
        EXPECT_FALSE(look(limit + kMinute));  // nothing left to unload
    }
}

TEST_F(IdleUnloadTest, UseOrSettingsKeepTheServer) {
    hold_server();
    set_jit(true, 1);
    // Ten minutes is far past the one-minute limit, so each refusal below comes from the condition
    // just changed, not from the time.
    const std::uint64_t late = kStart + 10 * kMinute;
    set_activity(kStart, 1);  // an answer still streaming
    EXPECT_FALSE(look(late));
    set_activity(0, 0);  // never used
    EXPECT_FALSE(look(late));
    set_activity(late + kMinute, 0);  // used "in the future"
    EXPECT_FALSE(look(late));
    set_activity(kStart, 0);
    EXPECT_FALSE(look(0));  // a clock before 1970
    set_jit(false, 1);
    EXPECT_FALSE(look(late));
    EXPECT_TRUE(held());
    EXPECT_TRUE(events_.take().empty());

    // The idle time counts from the end of the last request.
    set_jit(true, 1);
    // Moving the last use to late moves the limit to late + 60,000 ms.
    set_activity(late, 0);
    EXPECT_FALSE(look(late + kMinute - 1));
    EXPECT_TRUE(look(late + kMinute));
    EXPECT_FALSE(held());
}

// A server that died on its own is not an idle unload: no pass may return true and no event is
// sent, though the server has been idle for ten minutes.
TEST_F(IdleUnloadTest, AServerThatEndedByItselfIsNotReported) {
    hold_server();
    set_jit(true, 1);
    pid_t pid = 0;
    {
        std::lock_guard lock(app.states.sidecar.mu);
        pid = static_cast<pid_t>(app.states.sidecar.process->child.pid());
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The kill lands asynchronously: until the child has really ended, an
    // idle pass rightly sees a running, idle server.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so the sidecar code can still
    // collect it; the loop then waits up to 500 × 10 ms for the slot to empty.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    for (int i = 0; i < 500 && held(); ++i) {
        EXPECT_FALSE(look(kStart + 10 * kMinute));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(held());
    EXPECT_TRUE(events_.take().empty());
}

TEST_F(IdleUnloadTest, TheWatcherUnloadsWhileSignedInAndEndsWithTheLogout) {
    session_.end();
    // The clock and pass period are set before sign-in so the new watcher starts with them. Ninety
    // minutes past the last use exceeds the limit from the untouched settings, which the event
    // reports as 60.
    app.states.sidecar.clock = [] { return kStart + 90 * kMinute; };
    app.states.sidecar.limits.idle_pass = 10ms;
    ASSERT_TRUE(session_.begin("u1"));
    hold_server();
    // The server goes first, the event follows it.
    auto events = events_.take();
    for (int i = 0; i < 500 && (held() || events.empty()); ++i) {
        std::this_thread::sleep_for(10ms);
        for (auto& e : events_.take()) events.push_back(std::move(e));
    }
    EXPECT_FALSE(held());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, R"({"name":"Tiny","minutes":60})");

    // A watcher asleep for its whole pass still ends at once with the logout.
    {
        // The watcher thread reads limits under this mutex, so the change is made under it too.
        std::lock_guard lock(app.states.sidecar.mu);
        app.states.sidecar.limits.idle_pass = 1h;
    }
    std::this_thread::sleep_for(50ms);  // into the long sleep
    const auto before = std::chrono::steady_clock::now();
    session_.end();
    // Logout ending well within 5 s of a one-hour pass shows that the watcher's sleep is cut
    // short, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    // No watcher is left to unload an idle server.
    app.states.sidecar.limits.idle_pass = 10ms;
    hold_server();
    // 200 ms would allow about twenty 10 ms passes if any watcher were still running.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(held());
    EXPECT_TRUE(events_.take().empty());
}

TEST_F(IdleUnloadTest, LoadedInstancesListsTheRunningServers) {
    const auto call = [&] {
        return run_command(engine::loaded_instances_command_entries(), app, "loaded_instances", "{}");
    };
    // With no server held, the command answers an empty array.
    EXPECT_EQ(answer_text("loaded_instances", call()), "[]");

    const std::string runtime = [&] {
        hold_server(33);
        std::lock_guard lock(app.states.sidecar.mu);
        return app.states.sidecar.process->runtime;
    }();
    Json row = {{"kind", "model"}, {"id", "tiny.gguf"},  {"name", "Tiny"},
                {"port", port_},   {"runtime", runtime}, {"detail", "33 слоёв на GPU · q8_0"}};
    EXPECT_EQ(Json::parse(answer_text("loaded_instances", call())), Json::array({row}));
    {
        std::lock_guard lock(app.states.sidecar.mu);
        app.states.sidecar.process->offload.gpu_layers.reset();
    }
    row["detail"] = "? слоёв на GPU · q8_0";
    // Embed servers follow the chat row in the given order. Each id maps to a kind and a display
    // name, and the unlisted "x" becomes an embedding with its id as the name. All embed rows
    // share one runtime label and a null detail.
    const std::vector<engine::EmbedServerEntry> embed{
        {"light", 8101}, {"rerank", 8102}, {"bge-m3", 8103}, {"x", 8104}};
    const auto embed_row = [](const char* kind, const char* id, const char* name, int port) {
        return Json{
            {"kind", kind},     {"id", id}, {"name", name}, {"port", port}, {"runtime", "CPU-сайдкар"},
            {"detail", nullptr}};
    };
    EXPECT_EQ(Json::parse(engine::loaded_instances_json(app, embed)),
              Json::array({row, embed_row("embedding", "light", "лёгкая модель (e5-small)", 8101),
                           embed_row("reranker", "rerank", "bge-reranker-v2-m3", 8102),
                           embed_row("embedding", "bge-m3", "BGE-M3", 8103),
                           embed_row("embedding", "x", "x", 8104)}));

    session_.end();
    // After logout the command fails with the sign-in error instead of listing servers.
    EXPECT_EQ(error_text("loaded_instances", call()), "требуется вход в Kelno");
}

}  // namespace
}  // namespace kelno::test
