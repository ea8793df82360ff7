#pragma once
// One model file from the hub into a local folder, trusted only once its
// size and SHA-256 agree with the hub's listing.
//
// The bytes go to "<name>.part" in the destination folder as they arrive and
// are hashed while they are written (a resumed transfer hashes the bytes
// already there once, then goes on streaming). A later attempt resumes from
// the .part file with a Range request. Failed requests are retried, at most
// six requests per call, with waits of 1, 2, 3, 4 and 5 seconds (none after
// a refused resume). Only a verified file is renamed to its final name.
//
// Threads. download_file runs on its caller's thread (a task of the
// account's scope) and shares nothing with other downloads; the progress
// callback is called on that thread. The stop token is checked at the start,
// before each request and after each received chunk; the default sleeper
// also ends its wait when the token is raised.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "downloader/hub_client.hpp"
#include "foundation/result.hpp"

namespace kelno::downloader {

// The progress payload, tagged by `state`.
struct DownloadProgress {
    enum class State { Looking, Downloading, Verifying, Done };
    State state = State::Looking;
    std::string repo;              // looking
    std::string file;              // looking: the file's name in the folder
    std::uint64_t size = 0;        // looking, verifying, done
    std::uint64_t downloaded = 0;  // downloading: bytes now in the .part file
    std::uint64_t total = 0;       // downloading: the expected length of the whole file
    float mib_per_s = 0;           // downloading: speed of the current answer
    std::string path;              // done: the finished file
};

// {"state": "looking", "repo", "file", "size"}, {"state": "downloading",
// "downloaded", "total", "mib_per_s"}, {"state": "verifying", "size"} or
// {"state": "done", "path", "size"}, compact.
std::string download_progress_json(const DownloadProgress& p);

using ProgressFn = std::function<void(const DownloadProgress&)>;

// Waits `seconds` between two attempts; may return early when `stop` is raised.
using Sleeper = std::function<void(std::chrono::seconds seconds, std::stop_token stop)>;

// Sleeps, waking early when `stop` is raised.
void sleep_unless_stopped(std::chrono::seconds seconds, std::stop_token stop);

struct DownloadOptions {
    HubAccess hub;
    Sleeper sleep = sleep_unless_stopped;
};

inline constexpr std::string_view kDownloadCancelled = "загрузка отменена пользователем";

// Downloads `file` of `repo` into `folder` as described above and answers
// the finished file's path. A finished file of the right size already there
// is answered at once, unhashed. The file lands directly in `folder` under
// the last segment of its path; a segment that could name anything but a
// file inside `folder` is refused before anything is written. While one call
// writes a .part file, another call for the same file fails at once with
// "файл {name} уже скачивается".
Result<std::filesystem::path> download_file(const std::filesystem::path& folder, std::string_view repo,
                                            const RepoFile& file, const ProgressFn& progress,
                                            std::stop_token cancel, const DownloadOptions& options = {});

// Records the hub's digest of a finished download in the model hash store
// (its source: the repository id).
Status record_download(std::string_view repo, const RepoFile& file, const std::filesystem::path& finished);

}  // namespace kelno::downloader
