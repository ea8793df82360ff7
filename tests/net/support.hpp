#pragma once
// Shared pieces of the network tests: a clean proxy environment, scratch
// folders, and the fake servers started as child programs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::test {

// Every variable that could send a request elsewhere, cleared for one test.
class CleanNetEnv {
public:
    CleanNetEnv() {
        for (const char* name : {"KELNO_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy",
                                 "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "KELNO_HF_ENDPOINT"}) {
            saved_.emplace_back(
                name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
            unsetenv(name);
        }
    }
    ~CleanNetEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A scratch folder removed, with everything in it, when the object goes.
class TempDir {
public:
    TempDir() : path_(make_temp_dir("kelno-net")) {}
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void touch(const std::filesystem::path& p) { write_file(p, "x"); }

// The folder of the fake programs: KELNO_TEST_BIN_DIR, else the folder of
// this test binary (both are the build folder).
inline std::filesystem::path fake_bin_dir() {
    if (const char* dir = std::getenv("KELNO_TEST_BIN_DIR"); dir && *dir) return dir;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A fake server run as a child program. It prints "port <N>" once it
// listens; it is ended when this object goes, and also when the test
// process dies.
class FakeProgram {
public:
    FakeProgram(const std::string& name, std::vector<std::string> args) {
        const auto exe = (fake_bin_dir() / name).string();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[64];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    ~FakeProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;

    int port() const { return port_; }  // 0 when the program did not come up
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kelno::test

// The network tests live beside the code they test and name these helpers
// unqualified.
namespace kelno::net {
using test::CleanNetEnv;
using test::FakeProgram;
using test::ScopedEnv;
using test::TempDir;
using test::touch;
}  // namespace kelno::net
