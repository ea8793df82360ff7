#pragma once
// Shared pieces of the process tests: unique markers that let a test find the
// processes it started in /proc, and scratch folders.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_appdata.hpp"

namespace kelno::test {

// A sleep duration no other process uses: "sleep <marker>" runs long enough
// for every test and names the process in /proc.
inline std::string marker() {
    static std::atomic<unsigned> seq{0};
    return "900." + std::to_string(::getpid()) + std::to_string(100 + seq++);
}

// Live processes whose command line holds `text` (zombies have none).
inline std::vector<pid_t> processes_with(const std::string& text) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        char* end;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
        // Read directly: the process may go away while it is read.
        const std::string path = "/proc/" + std::string(e->d_name) + "/cmdline";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

// Whether every process with `text` is gone within `limit` (killed processes
// take a moment to go).
inline bool gone_within(const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processes_with(text).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ends what a test deliberately left behind.
inline void kill_leftovers(const std::string& text) {
    for (pid_t pid : processes_with(text)) ::kill(pid, SIGKILL);
}

// A scratch folder removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() : path(make_temp_dir("kelno-proc-test")) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : ""; }

}  // namespace kelno::test
