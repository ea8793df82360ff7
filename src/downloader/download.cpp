/*
 * Fetches one hub file into a folder through a ".part" file that is written, hashed and resumed
 * across requests. download_file first claims the .part path in a process-wide set. It then
 * answers at once for a finished file of the right size, or goes straight to the checks for a
 * .part that is already complete. Otherwise it loops over requests: each request's head and data
 * callbacks fill a fresh Pass. The Pass then decides whether to retry, restart from zero, fail or
 * finish. finish_download checks the size and the digest, reusing the RunningDigest only when it
 * covers exactly the file, and then renames the file.
 */
#include "downloader/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/paths.hpp"
#include "foundation/digest.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "model_hashes/hash_store.hpp"
#include "net/http_client.hpp"
#include "net/hub.hpp"

namespace kelno::downloader {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This counts requests, not waits: the call fails once retries reaches this value, so at most six
// requests run per call.
constexpr int kMaxRequests = 6;
// While data arrives, a "downloading" event goes out at most once per gap.
constexpr auto kProgressGap = std::chrono::milliseconds(250);
constexpr std::size_t kErrorBodyLimit = 64 * 1024;  // enough of an error page for its first 200 characters

// The last segment of a hub path when it can only name a file directly in
// the destination folder: not empty, not "." or "..", no "\" (a folder
// separator elsewhere), ":" or NUL.
std::optional<std::string> local_name(std::string_view hub_path) {
    // For example, "org/m/sub/model.gguf" gives "model.gguf", while "a/" gives an empty segment
    // and is refused.
    const auto slash = hub_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? hub_path : hub_path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // The view is given an explicit length of 3 so that the NUL byte is part of the set; a bare
    // literal would end before it.
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

DownloadProgress stage(DownloadProgress::State state, std::uint64_t size = 0) {
    DownloadProgress p;
    p.state = state;
    p.size = size;
    return p;
}

DownloadProgress done_at(const fs::path& path, std::uint64_t size) {
    DownloadProgress p = stage(DownloadProgress::State::Done, size);
    p.path = path.string();
    return p;
}

// Size of a regular file (links followed), or none.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    std::error_code ec;
    // A missing file, a non-regular file and a filesystem error all give none, which callers treat
    // as absent.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

void remove_file(const fs::path& path) {
    std::error_code ec;
    // Errors are ignored, so removing a file that is already gone is not a failure.
    fs::remove(path, ec);
}

// Only ASCII letters are folded, so the same hex digest matches whether it is written in upper or
// lower case.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The digest of the .part file kept up to date while it is written. It only
// counts when it covers exactly the bytes in the file.
struct RunningDigest {
    // The hash is empty after a failed re-read; add() then ignores chunks and digest_of() gives
    // none.
    std::optional<Sha256Stream> hash;
    std::uint64_t hashed = 0;

    // Brings the digest in line with a .part file of `length` bytes.
    void align(const fs::path& part, std::uint64_t length) {
        // If an earlier pass already hashed exactly `length` bytes, the stream continues.
        // Otherwise it restarts. For example, a 200 answer that reset the offset to 0 gives
        // align(part, 0), which discards a digest covering 1000 old bytes.
        if (hash && hashed == length) return;
        hash.emplace();
        hashed = 0;
        // Bytes that cannot be read again are hashed from the file at the end.
        if (length > 0 && !hash->update_from_file(part)) {
            hash.reset();
            return;
        }
        hashed = length;
    }
    void add(std::string_view chunk) {
        if (!hash) return;
        hash->update(chunk);
        hashed += chunk.size();
    }
    std::optional<std::string> digest_of(std::uint64_t length) const {
        if (hash && hashed == length) return hash->hex();
        return std::nullopt;
    }
};

// Checks the size and digest of a complete .part file and gives it its
// final name.
Result<fs::path> finish_download(const fs::path& part, const fs::path& finished, const RepoFile& file,
                                 const ProgressFn& progress, const RunningDigest& running) {
    // A missing .part counts as 0 bytes.
    const std::uint64_t length = regular_file_size(part).value_or(0);
    progress(stage(DownloadProgress::State::Verifying, length));
    // On a wrong size or a wrong digest the .part is deleted, so the next attempt starts from zero
    // instead of resuming bad bytes.
    if (length != file.size) {
        remove_file(part);
        return fail("скачано " + std::to_string(length) + " байт, ожидалось " + std::to_string(file.size) +
                    ". Файл удалён, попробуйте ещё раз");
    }
    std::string digest;
    // The streamed digest is used only when it covers exactly `length` bytes; otherwise the whole
    // file is read and hashed again.
    if (auto streamed = running.digest_of(length)) {
        digest = std::move(*streamed);
    } else {
        KELNO_ASSIGN_OR_RETURN(digest, sha256_file(part));
    }
    if (!same_digest(digest, file.sha256)) {
        remove_file(part);
        return fail("сводка не совпала.\n  ожидалось " + file.sha256 + "\n  получено   " + digest);
    }
    std::error_code ec;
    fs::rename(part, finished, ec);
    if (ec) return fail(with_os_error("не удалось переименовать файл: ", ec));
    progress(done_at(finished, length));
    return finished;
}

// The .part files being written in this process: two downloads of one file
// would append to the same .part, so the second is refused. Process-wide
// because the models folder is shared by every account and every caller.
std::mutex g_busy_mu;
// The set holds full .part paths. The same file name in two different folders does not collide.
std::set<fs::path> g_busy_parts;  // guarded by g_busy_mu

class PartClaim {
public:
    explicit PartClaim(fs::path part) : part_(std::move(part)) {
        std::lock_guard lock(g_busy_mu);
        // The insert fails when the path is present already. Only a claim whose insert succeeded
        // erases the entry, so a refused second claim never releases the first one's.
        held_ = g_busy_parts.insert(part_).second;
    }
    ~PartClaim() {
        if (!held_) return;
        std::lock_guard lock(g_busy_mu);
        g_busy_parts.erase(part_);
    }
    PartClaim(const PartClaim&) = delete;
    PartClaim& operator=(const PartClaim&) = delete;
    bool held() const { return held_; }

private:
    fs::path part_;
    bool held_ = false;
};

// What one request's callbacks found out.
struct Pass {
    bool head_seen = false;
    // The status stays 0 until a head is seen.
    int status = 0;
    bool to_file = false;  // a 2xx answer whose body goes to the .part file
    // This collects the body of a non-2xx answer, which status_error then quotes.
    std::string error_body;
    UniqueFd fd;
    std::optional<std::string> local_error;  // opening or writing the .part file failed
    bool cancelled = false;
    std::uint64_t total = 0;
    // This is the offset when this answer's body began; the speed counts only the bytes since
    // then.
    std::uint64_t begin_offset = 0;
    Clock::time_point began;
    Clock::time_point last_event;
    bool reported_all = true;  // no bytes arrived since the last "downloading" event
};

}  // namespace

std::string download_progress_json(const DownloadProgress& p) {
    json::Writer w;
    w.begin_object();
    // Each state writes only its own fields.
    switch (p.state) {
        case DownloadProgress::State::Looking:
            w.member("state", "looking").member("repo", p.repo).member("file", p.file).member("size", p.size);
            break;
        case DownloadProgress::State::Downloading:
            w.member("state", "downloading")
                .member("downloaded", p.downloaded)
                .member("total", p.total)
                .member("mib_per_s", p.mib_per_s);
            break;
        case DownloadProgress::State::Verifying: w.member("state", "verifying").member("size", p.size); break;
        case DownloadProgress::State::Done:
            w.member("state", "done").member("path", p.path).member("size", p.size);
            break;
    }
    w.end_object();
    return w.take();
}

void sleep_unless_stopped(std::chrono::seconds seconds, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends only when the time runs out or when `stop` is
    // requested. The local mutex and condition variable exist only for this wait.
    cv.wait_for(lock, stop, seconds, [] { return false; });
}

Result<fs::path> download_file(const fs::path& folder, std::string_view repo, const RepoFile& file,
                               const ProgressFn& progress, std::stop_token cancel,
                               const DownloadOptions& options) {
    // This is checked before anything touches the disk or the network.
    if (cancel.stop_requested()) return fail(std::string(kDownloadCancelled));
    // A file without a listed digest could never pass verification, so it is refused before any
    // request.
    if (file.sha256.empty()) {
        return fail("у файла " + file.path + " нет сводки в репозитории, проверить будет нечем");
    }
    const auto name = local_name(file.path);
    if (!name) return fail("недопустимое имя файла в репозитории: " + file.path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(with_os_error("не удалось создать папку " + folder.string() + ": ", ec));

    const fs::path finished = folder / *name;
    const fs::path part = folder / (*name + ".part");
    // The claim is held until the function returns, on every path, including the early answer for
    // a finished file.
    const PartClaim claim(part);
    if (!claim.held()) return fail("файл " + *name + " уже скачивается");
    DownloadProgress looking = stage(DownloadProgress::State::Looking, file.size);
    looking.repo = std::string(repo);
    looking.file = *name;
    progress(looking);

    // An empty optional never equals a size, so a missing finished file falls through. A present
    // one is trusted on its size alone.
    if (regular_file_size(finished) == file.size) {
        progress(done_at(finished, file.size));
        return finished;
    }

    // The .part length is the resume point. A .part longer than the listed size cannot be a prefix
    // of the file, so it is dropped.
    std::uint64_t offset = regular_file_size(part).value_or(0);
    if (offset > file.size) {
        remove_file(part);
        offset = 0;
    }
    RunningDigest running;
    // Here `running` is empty, so finish_download hashes the whole .part from disk.
    if (offset == file.size) return finish_download(part, finished, file, progress, running);

    const std::string url = net::hub_url(net::hub_endpoint(options.hub.settings),
                                         std::string(repo) + "/resolve/main/" + file.path);
    int retries = 0;
    // The wait grows with the failure count: 1 second after the first failed request, 5 seconds
    // after the fifth.
    auto wait = [&] { options.sleep(std::chrono::seconds(retries), cancel); };
    for (;;) {
        if (cancel.stop_requested()) return fail(std::string(kDownloadCancelled));
        // A new client is made for each request.
        KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, net::http_client(options.hub.settings));
        std::vector<net::Header> headers;
        // The Range header is open-ended. For example, an offset of 1048576 sends
        // "bytes=1048576-".
        if (offset > 0) headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});

        Pass pass;
        auto on_head = [&](const net::ResponseHead& head) {
            pass.head_seen = true;
            pass.status = head.status;
            // When a resume is refused, returning false ends the transfer. The restart from zero
            // is handled after get_streamed returns.
            if (head.status == 416 && offset > 0) return false;
            // A non-2xx answer is still read: to_file stays false, so on_data collects its body as
            // error text.
            if (head.status < 200 || head.status > 299) return true;
            // A full answer to a Range request repeats the file from its start. The old bytes must
            // go before the O_APPEND open, or the new bytes would land after them.
            if (head.status != 206 && offset > 0) {
                remove_file(part);
                offset = 0;
            }
            const auto announced = head.content_length();
            // For a 206 answer the announced length is what remains. For example, offset 400 plus
            // length 600 gives a total of 1000. A 200 answer uses its length, or else the listed
            // size.
            pass.total = head.status == 206 ? offset + announced.value_or(0) : announced.value_or(file.size);
            pass.fd =
                UniqueFd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (!pass.fd) {
                pass.local_error = with_os_error("не удалось открыть " + part.string() + ": ", errno);
                return false;
            }
            // The digest is aligned after a possible reset, so it covers exactly the bytes that
            // are on disk before this answer's body.
            running.align(part, offset);
            pass.to_file = true;
            pass.begin_offset = offset;
            pass.began = pass.last_event = Clock::now();
            return true;
        };
        auto report = [&](Clock::time_point now) {
            // The 1 ms floor keeps the division finite for an event that comes right at the start.
            const double seconds = std::max(std::chrono::duration<double>(now - pass.began).count(), 0.001);
            // The speed is the bytes of this answer divided by the seconds and by 2^20. For
            // example, 5242880 bytes in 2 s gives 2.5 MiB/s.
            const float speed =
                static_cast<float>(offset - pass.begin_offset) / static_cast<float>(seconds) / 1048576.0f;
            DownloadProgress p = stage(DownloadProgress::State::Downloading);
            p.downloaded = offset;
            p.total = pass.total;
            p.mib_per_s = speed;
            progress(p);
            pass.last_event = now;
            pass.reported_all = true;
        };
        auto on_data = [&](std::string_view chunk) {
            if (!pass.to_file) {
                // The error text stops growing at the limit, but the rest of the body is still
                // accepted and dropped.
                if (pass.error_body.size() < kErrorBodyLimit) {
                    pass.error_body.append(chunk.substr(0, kErrorBodyLimit - pass.error_body.size()));
                }
                return true;
            }
            // Cancellation is checked before the chunk is written, so a cancelled chunk never
            // reaches the .part file.
            if (cancel.stop_requested()) {
                pass.cancelled = true;
                return false;
            }
            if (auto written = write_all(pass.fd.get(), chunk); !written) {
                pass.local_error =
                    with_os_error("не удалось записать в " + part.string() + ": ", written.error());
                return false;
            }
            running.add(chunk);
            // The offset advances only after a successful write, so it keeps matching the .part
            // length for the next Range request.
            offset += chunk.size();
            pass.reported_all = false;
            if (const auto now = Clock::now(); now - pass.last_event > kProgressGap) report(now);
            return true;
        };
        auto got = client.get_streamed(url, headers, on_head, on_data);
        // The file is closed before any retry, deletion or rename.
        pass.fd.reset();

        // Local file errors and cancellation end the call at once, without a retry.
        if (pass.local_error) return fail(std::move(*pass.local_error));
        if (pass.cancelled) return fail(std::string(kDownloadCancelled));
        if (!pass.head_seen && got) {
            // An answer that ended before its final head was handed over
            // (a redirect the client did not follow): its status decides.
            pass.head_seen = true;
            pass.status = got->status;
        }
        // With no head at all, the request failed before any answer. It is retried after a wait,
        // and the last failure is classified.
        if (!pass.head_seen) {
            ++retries;
            if (retries >= kMaxRequests) return fail(classify_download_error(url, got.error()));
            wait();
            continue;
        }
        // The resume is restarted from zero without a wait, but the restart still counts as a
        // request.
        if (pass.status == 416 && offset > 0) {
            remove_file(part);
            offset = 0;
            ++retries;
            if (retries < kMaxRequests) continue;
            return fail("сервер не принимает докачку; начните загрузку заново");
        }
        // A transfer that broke mid-body is retried. The advanced offset makes the next request
        // resume, and the digest goes on streaming because it covers exactly those bytes.
        if (pass.to_file) {
            if (!got) {
                ++retries;
                if (retries >= kMaxRequests)
                    return fail(classify_download_error("при скачивании", got.error()));
                wait();
                continue;
            }
            // The last bytes get their event too, so the bar reaches the end.
            if (!pass.reported_all) report(Clock::now());
            return finish_download(part, finished, file, progress, running);
        }
        // Only 5xx answers are retried, and only while another request is allowed. Any other
        // non-2xx status, such as 404, fails at once.
        if (pass.status >= 500 && pass.status <= 599 && retries + 1 < kMaxRequests) {
            ++retries;
            wait();
            continue;
        }
        return fail("сервер " + status_error(url, pass.status, pass.error_body));
    }
}

// The digest is recorded under the finished file's name, in the store under the application data
// root.
Status record_download(std::string_view repo, const RepoFile& file, const fs::path& finished) {
    return model_hashes::record_model_hash(app_data_root(), finished.filename().string(), file.sha256,
                                           file.size, repo);
}

}  // namespace kelno::downloader
