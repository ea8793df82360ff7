// How fast a model file comes from the hub and is checked, against the
// standard tools on the same machine:
//   * a file from the fake hub over loopback through `download_model` (the
//     command's own code: .part file, hashing while writing, verification,
//     rename, digest recorded) vs `curl -o` of the same address;
//   * SHA-256 of the downloaded file by Kelno's hasher vs `sha256sum`;
//   * the peak memory of this process while Kelno downloads.
// Each pair runs one after the other on a warm page cache; each figure is
// the median of the runs.
//
//   download_bench [--mib N] [--runs K]     (default: 2048 MiB, 3 runs)

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/events.hpp"
#include "core/session.hpp"
#include "downloader/download_commands.hpp"
#include "foundation/digest.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// For an even count this takes the upper middle value without averaging: {1, 2, 3, 4} gives 3. An
// empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/self/status in MiB.
double status_mib(const char* field) {
    // A field such as "VmHWM:" is matched at the start of a line. The number after it is parsed
    // from one character past the field name (strtod skips the remaining blanks) and converted
    // from kB: "VmHWM:   204800 kB" gives 200. A missing field gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024;
    }
    return 0;
}

// Runs a shell-free command line and answers its seconds, or nullopt when
// it failed.
std::optional<double> timed(const std::vector<std::string>& args) {
    // Timed from before the fork, so process start-up is counted as well.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the child's standard output is silenced; its error output still reaches the
        // terminal.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Returns nullopt when the fork or the wait fails, when the child dies from a signal, or when
    // it exits non-zero, which includes the 127 from a failed exec.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return seconds_since(start);
}

// The fake hub with a big file, started as a child; its port.
struct FakeHub {
    // -1 means no child was started, so the destructor does nothing.
    pid_t pid = -1;
    int port = 0;

    // Runs the hub with the requested size and reads its first output, "port N", through a pipe. A
    // missing or malformed line leaves port at 0, and the call returns false.
    bool start(const fs::path& program, std::uint64_t bytes) {
        int out[2];
        if (::pipe(out) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const std::string size = std::to_string(bytes);
            ::execl(program.c_str(), program.c_str(), "--big-bytes", size.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        if (f == nullptr || std::fscanf(f, "port %d", &port) != 1) port = 0;
        if (f) std::fclose(f);
        return port > 0;
    }
    // Sends SIGTERM to the child and waits for it, so no running hub is left behind.
    ~FakeHub() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

// Flags are read in name/value pairs. Unknown names are ignored, and a last flag with no value is
// skipped.
int main(int argc, char** argv) {
    std::uint64_t mib = 2048;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    // Converts MiB to bytes: 2048 << 20 = 2147483648.
    const std::uint64_t bytes = mib << 20;
    const fs::path self = fs::read_symlink("/proc/self/exe");

    char pattern[] = "/tmp/kelno-download-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    int status = 1;
    {
        FakeHub hub;
        if (!hub.start(self.parent_path() / "fake_hub", bytes)) {
            std::fprintf(stderr, "the fake hub did not start\n");
            return 1;
        }
        const std::string base = "http://127.0.0.1:" + std::to_string(hub.port);
        // The same file download_model fetches by repository and name, so curl downloads identical
        // bytes.
        const std::string url = base + "/kelno-test/big-GGUF/resolve/main/big.gguf";
        fs::create_directories(dir / "appdata");
        ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
        ::setenv("KELNO_MODELS_DIR", (dir / "models").c_str(), 1);
        ::setenv("KELNO_HF_ENDPOINT", base.c_str(), 1);
        // With no proxy variables set, both downloads go straight to loopback.
        for (const char* v : {"KELNO_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
            ::unsetenv(v);

        kelno::App app;
        kelno::NullEventSink sink;
        app.events = &sink;
        const kelno::IssuedSession issued{kelno::UserId{"bench"}, kelno::Login{"bench"}, "Bench",
                                          kelno::SessionToken{"bench-token"}, false};
        auto scope = app.sessions().begin(issued, false);
        if (!scope) {
            std::fprintf(stderr, "sign-in failed: %s\n", scope.error().c_str());
            return 1;
        }
        kelno::downloader::DownloadOptions options;
        options.hub.licence_base = base;

        std::vector<double> kelno_s, curl_s, hash_s, sum_s;
        double peak_growth = 0;
        bool ok = true;
        for (int i = 0; i < runs && ok; ++i) {
            std::error_code ec;
            // Each run starts with no model and no curl copy, so every download begins from
            // nothing.
            fs::remove_all(dir / "models", ec);
            fs::remove(dir / "curl.bin", ec);
            // VmHWM is the peak for the whole process and never falls, so each value is that peak
            // minus the RSS before this run. Taking the maximum keeps the largest of these across
            // runs.
            const double before = status_mib("VmRSS:");
            const auto start = Clock::now();
            const auto got = kelno::downloader::download_model(app, *scope, "big.gguf",
                                                               std::string("kelno-test/big-GGUF"), options);
            kelno_s.push_back(seconds_since(start));
            peak_growth = std::max(peak_growth, status_mib("VmHWM:") - before);
            if (!got) {
                std::fprintf(stderr, "download_model failed: %s\n", got.error().c_str());
                ok = false;
                break;
            }
            const auto curl =
                timed({"curl", "-s", "-f", "--noproxy", "*", "-o", (dir / "curl.bin").string(), url});
            if (!curl) {
                std::fprintf(stderr, "curl failed\n");
                ok = false;
                break;
            }
            curl_s.push_back(*curl);
            const auto hash_start = Clock::now();
            // Both hashers read curl's copy, which was just written and so sits in the page cache.
            const auto digest = kelno::sha256_file(dir / "curl.bin");
            hash_s.push_back(seconds_since(hash_start));
            const auto sum = timed({"sha256sum", (dir / "curl.bin").string()});
            if (!digest || !sum) {
                std::fprintf(stderr, "hashing failed\n");
                ok = false;
                break;
            }
            sum_s.push_back(*sum);
        }
        if (ok) {
            const double mb = static_cast<double>(mib);
            // MiB/s is the size over the median seconds: 2048 MiB in 4 s gives 512.
            const double k = mb / median(kelno_s), c = mb / median(curl_s);
            const double h = mb / median(hash_s), s = mb / median(sum_s);
            std::printf("download: %llu MiB from the fake hub over loopback, median of %d runs\n",
                        static_cast<unsigned long long>(mib), runs);
            std::printf("  %-34s %10.0f MiB/s\n", "download_model (hash, verify)", k);
            std::printf("  %-34s %10.0f MiB/s\n", "curl -o", c);
            std::printf("  %-34s %10.0f MiB/s\n", "Kelno SHA-256", h);
            std::printf("  %-34s %10.0f MiB/s\n", "sha256sum", s);
            std::printf(
                "  download/curl = %.3f   SHA-256/sha256sum = %.3f   peak memory growth of the download: "
                "%.1f MiB\n",
                k / c, h / s, peak_growth);
            status = 0;
        }
        (void)app.sessions().end(kelno::SessionToken{"bench-token"});
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
