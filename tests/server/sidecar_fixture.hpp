#pragma once
// Launching the fake llama-server the way Kelno launches a real one: a plan
// whose program is the fake, a model file of the test's own, short limits,
// and what a test looks at afterwards (the command line the server got, the
// requests it received, the children left behind).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/launch.hpp"
#include "foundation/file_io.hpp"
#include "server/fake_llama.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits short enough that a failing start ends within a second or two.
inline engine::ServerLimits short_limits() {
    engine::ServerLimits l;
    l.load_wait = 5s;
    l.listen_wait = 2s;
    l.poll = 20ms;
    l.ready_request = 5s;
    l.device_listing = 5s;
    l.output_drain = 1s;
    return l;
}

// The arguments a running process was started with, after its program.
inline std::vector<std::string> command_line_of(std::uint32_t pid) {
    std::vector<std::string> out;
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::string item;
    for (char c : text) {
        if (c != '\0') {
            item += c;
            continue;
        }
        out.push_back(std::move(item));
        item.clear();
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// This process's children (reaped ones are gone; a zombie still counts)
// whose command name is `comm`.
inline std::vector<pid_t> children_named(const std::string& comm) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_small_file(entry.path() / "stat");
        if (!stat) continue;
        const auto open = stat->find('('), close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string command = stat->substr(open + 1, close - open - 1);
        // After ") ": the state, then the parent's pid.
        const auto fields = stat->substr(close + 2);
        const auto space = fields.find(' ');
        const pid_t parent = static_cast<pid_t>(std::atoi(fields.c_str() + space + 1));
        if (parent == ::getpid() && comm.starts_with(command)) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether `lines` hold `line` (the server's own lines may still arrive after
// Kelno's, so Kelno's are not always last).
inline bool holds_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether a server could listen on `port` now.
inline bool port_free(std::uint16_t port) { return engine::usable_port(port) == port; }

// The requests a fake received (FAKE_LLAMA_REQUEST_LOG), one JSON object each.
inline std::vector<nlohmann::json> requests_in(const fs::path& log) {
    std::vector<nlohmann::json> out;
    const std::string text = read_file(log);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

class SidecarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        model_ = dir_ / "tiny.gguf";
        write_gguf(model_);
        port_ = static_cast<std::uint16_t>(free_port());
        ASSERT_GT(port_, 0);
        plan_.executable = fake_llama_path();
        plan_.folder = plan_.executable.parent_path();
        plan_.library_dirs = {plan_.folder};
        plan_.runtime_id = "fake";
        plan_.runtime_name = "fake build";
        plan_.backend = "cpu";
        context_.limits = short_limits();
        context_.ram_mib = 32768;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{}) << "a server was left running";
    }

    // A recipe for the test's model that fits the default context floor.
    recipes::Recipe recipe(std::string kv_cache = "q8_0") const {
        recipes::Recipe r;
        r.name = "Tiny";
        r.file = model_.filename().string();
        r.kv_cache = std::move(kv_cache);
        r.context = 32768;
        return r;
    }

    // The launch with the test's plan, model and port.
    Result<std::unique_ptr<engine::SidecarProcess>> launch(const recipes::Recipe& r, bool cpu_only = false) {
        return engine::spawn_llama_server(plan_, r, model_, port_, cpu_only, context_);
    }

    fs::path dir_ = make_temp_dir("kelno-sidecar");
    fs::path model_;
    std::uint16_t port_ = 0;
    engine::LaunchPlan plan_;
    engine::LaunchContext context_;
};

}  // namespace kelno::test
