#pragma once
// The fake llama-server (tests/fakes/fake_llama_server.cpp) run as a child
// program for the server tests: its log lines as they come, its exit, and a
// GGUF file for it to load.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pipe_reader.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace kelno::test {

// The folder of the fake programs: KELNO_TEST_BIN_DIR, else the folder of
// this test binary (both are the build folder).
inline std::filesystem::path fake_llama_path() {
    if (const char* dir = std::getenv("KELNO_TEST_BIN_DIR"); dir && *dir)
        return std::filesystem::path(dir) / "fake_llama_server";
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
}

// A loopback port nobody listens on at the moment of the call.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The smallest file the fake takes for a model: the GGUF magic, version 3,
// no tensors, no metadata.
inline void write_gguf(const std::filesystem::path& path) {
    std::string bytes = "GGUF";
    bytes += std::string("\x03\0\0\0", 4);
    bytes += std::string(16, '\0');
    write_file(path, bytes);
}

class FakeLlama {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    FakeLlama(std::vector<std::string> args, const Env& env = {}) {
        platform::ProcessSpec spec;
        spec.program = fake_llama_path();
        spec.args = std::move(args);
        for (const auto& [name, value] : env) spec.env.push_back({name, value});
        spec.stdout_mode = platform::Stdio::pipe;
        spec.stderr_mode = platform::Stdio::pipe;
        auto child = platform::spawn_process(spec);
        if (!child) {
            ADD_FAILURE() << "the fake did not start: " << child.error();
            return;
        }
        child_ = std::move(*child);
        auto [sender, receiver] = make_line_channel();
        receiver_.emplace(std::move(receiver));
        stderr_reader_ = std::thread(forward_lines, child_.take_stderr(), std::move(sender));
        stdout_reader_ = std::thread([this, out = child_.take_stdout()]() mutable {
            stdout_ = read_pipe_capped(std::move(out)).text;
        });
    }
    ~FakeLlama() {
        if (child_.valid()) child_.kill();
        if (stderr_reader_.joinable()) stderr_reader_.join();
        if (stdout_reader_.joinable()) stdout_reader_.join();
    }
    FakeLlama(const FakeLlama&) = delete;
    FakeLlama& operator=(const FakeLlama&) = delete;

    // Waits at most `limit` for a log line holding `text`; true when it came.
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (receiver_ && std::chrono::steady_clock::now() < deadline) {
            std::string line;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto status = receiver_->recv_for(std::max(left, std::chrono::milliseconds(1)), line);
            if (status == LineReceiver::Status::closed) return false;
            if (status == LineReceiver::Status::line) {
                lines_.push_back(line);
                if (line.find(text) != std::string::npos) return true;
            }
        }
        return false;
    }

    // The exit code once the program has ended by itself within `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        if (!child_.valid()) return std::nullopt;
        auto status = child_.wait_for(limit);
        if (!status || !*status) return std::nullopt;
        finish_output();
        return (*status)->code;
    }

    // SIGTERM, then the exit code.
    std::optional<int> terminate() {
        if (!child_.valid()) return std::nullopt;
        ::kill(static_cast<pid_t>(child_.pid()), SIGTERM);
        return exit_code();
    }

    // Every log line so far (all of them once the program has ended).
    const std::vector<std::string>& lines() const { return lines_; }
    // Index of the first line holding `text`, or none.
    std::optional<std::size_t> line_index(const std::string& text) const {
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return i;
        return std::nullopt;
    }
    // Standard output; complete once the program has ended.
    const std::string& stdout_text() const { return stdout_; }

private:
    void finish_output() {
        if (stderr_reader_.joinable()) stderr_reader_.join();
        if (stdout_reader_.joinable()) stdout_reader_.join();
        while (receiver_) {
            auto line = receiver_->recv();
            if (!line) break;
            lines_.push_back(std::move(*line));
        }
    }

    platform::ChildProcess child_;
    std::optional<LineReceiver> receiver_;
    std::thread stderr_reader_, stdout_reader_;
    std::vector<std::string> lines_;
    std::string stdout_;
};

}  // namespace kelno::test
