// The held server: noticing that it ended by itself (once, with its exit
// report), asking whether it runs, stopping it.

#include "engine/sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "engine/state.hpp"
#include "engine/stop.hpp"
#include "foundation/file_io.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs `script` under /bin/sh -c and wraps the child in a SidecarProcess with an empty log, the
// given port, api key "k" and an empty path. The shared_ptr is what state.process holds.
std::shared_ptr<SidecarProcess> held(const std::string& script, std::uint16_t port = 18080) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    auto child = platform::spawn_process(spec);
    EXPECT_TRUE(child) << child.error();
    return std::make_shared<SidecarProcess>(std::move(*child), std::make_shared<SidecarLog>(), port, "k",
                                            fs::path());
}

// Waits until the held process has ended, without reaping it.
void wait_ended(SidecarProcess& p) {
    // Polls for up to 500 × 10 ms = 5 s. kill(pid, 0) succeeds while the pid exists, zombies
    // included. State Z in /proc/<pid>/stat means the process ended but is not reaped, so its exit
    // status is left for check_exit.
    for (int i = 0; i < 500; ++i) {
        if (::kill(static_cast<pid_t>(p.child.pid()), 0) == 0) {
            const auto stat = read_small_file("/proc/" + std::to_string(p.child.pid()) + "/stat");
            if (stat && stat->find(") Z ") != std::string::npos) return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the process did not end";
}

TEST(SidecarState, NothingHeld) {
    SidecarState state;
    EXPECT_EQ(check_exit(state), std::nullopt);
    EXPECT_FALSE(is_running(state));
    stop_sidecar(state);
    EXPECT_EQ(sidecar_endpoint(state), std::nullopt);
}

TEST(SidecarState, AnEndedServerIsReportedOnce) {
    SidecarState state;
    state.process = held("exit 1");
    wait_ended(*state.process);
    // The report gives the exit code and the port. An empty log is reported as "пусто". Afterwards
    // state.process is cleared, so a second check has nothing to report.
    EXPECT_EQ(check_exit(state), "модель завершилась сама (код 1, порт 18080). Последнее из журнала: пусто");
    EXPECT_EQ(state.process, nullptr);
    EXPECT_EQ(check_exit(state), std::nullopt);

    // The last four lines, each made readable.
    state.process = held("exit 7", 18081);
    SidecarLog& log = *state.process->log;
    // Five lines are pushed but only the last four are reported, so "dropped" falls out. The
    // report strips the time stamp, turns a JSON msg's newline into a space, keeps JSON without
    // msg as it is, and cuts the 1000 a's to 900 plus an ellipsis, joining lines with "; ".
    for (const char* line : {"dropped", "0.00.149.145 E srv  load_model: failed to load"})
        push_log_line(log, 2000, line);
    push_log_line(log, 2000, R"({"msg":"two\nwords","level":"ERR"})");
    push_log_line(log, 2000, R"({"level":"ERR"})");
    push_log_line(log, 2000, std::string(1000, 'a'));
    wait_ended(*state.process);
    EXPECT_EQ(check_exit(state),
              "модель завершилась сама (код 7, порт 18081). Последнее из журнала: "
              "srv  load_model: failed to load; two words; {\"level\":\"ERR\"}; " +
                  std::string(900, 'a') + "…");

    // A server ended by a signal, and is_running noticing it first.
    state.process = held("kill -SEGV $$");
    wait_ended(*state.process);
    // is_running sees the signalled process has ended and clears the state first, which leaves
    // check_exit nothing to report.
    EXPECT_FALSE(is_running(state));
    EXPECT_EQ(check_exit(state), std::nullopt);
}

TEST(SidecarState, StopEndsTheServerBeforeReturning) {
    SidecarState state;
    // A server that ignores the polite signals.
    state.process = held("trap '' TERM INT; while :; do sleep 1; done");
    const auto pid = static_cast<pid_t>(state.process->child.pid());
    EXPECT_TRUE(is_running(state));
    EXPECT_EQ(sidecar_endpoint(state)->api_key, "k");
    stop_sidecar(state);
    EXPECT_EQ(state.process, nullptr);
    EXPECT_NE(::kill(pid, 0), 0) << "still there, or not reaped";
}

TEST(ReadableLogLine, Forms) {
    // Surrounding spaces and a trailing \r are trimmed.
    EXPECT_EQ(readable_log_line("  plain line \r"), "plain line");
    // A leading "d.dd.ddd.ddd X " stamp is removed, while "12.5 I" does not match that shape and
    // is left whole.
    EXPECT_EQ(readable_log_line("0.00.205.294 I srv  llama_server: model loaded"),
              "srv  llama_server: model loaded");
    EXPECT_EQ(readable_log_line("1.02.003.004 W x"), "x");
    EXPECT_EQ(readable_log_line("12.5 I not a stamp"), "12.5 I not a stamp");
    // A string msg is taken from JSON. \r and \n each become a space before trimming, which gives
    // "a  b" with two spaces. A non-string msg or unparsable JSON is returned unchanged.
    EXPECT_EQ(readable_log_line(R"({"msg":" a\r\nb "})"), "a  b");
    EXPECT_EQ(readable_log_line(R"({"msg":5})"), R"({"msg":5})");
    EXPECT_EQ(readable_log_line("{broken"), "{broken");
    // Cut by characters, not bytes.
    EXPECT_EQ(readable_log_line(std::string(899, 'a') + "яяя"), std::string(899, 'a') + "я…");
}

}  // namespace
}  // namespace kelno::engine
