#include "engine/cuda_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "engine/detection.hpp"
#include "engine/sidecar.hpp"
#include "engine/state.hpp"
#include "foundation/digest.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"

namespace kelno::engine {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEngineEvent = "engine://progress";
// Downloading events are sent at most once per 250 ms; the other states are sent once each.
constexpr auto kProgressGap = std::chrono::milliseconds(250);

std::string path_text(const fs::path& p) { return utf8::lossy(p.string()); }

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The size of the part file when it is this user's own regular file (not a
// link); 0 otherwise.
std::uint64_t own_part_size(const fs::path& part) {
    struct stat st {};
    // lstat does not follow links, so a link, another user's file and a missing file all give 0.
    if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Opens the part file for writing: created private when missing, never
// through a link, and only when it is this user's own regular file.
Result<UniqueFd> open_part(const fs::path& part, bool append) {
    const std::string prefix = "не удалось открыть " + path_text(part) + ": ";
    // O_NOFOLLOW makes opening a link fail; O_APPEND continues a partial file, while O_TRUNC
    // starts it over. Mode 0600 applies only when the file is created.
    UniqueFd fd(::open(part.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600));
    if (!fd) return fail(with_os_error(prefix, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(with_os_error(prefix, errno));
    // The checks run on the open descriptor, so the file checked is the file written; fchmod then
    // narrows an existing file to 0600 as well.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(prefix + "файл чужой или не обычный");
    if (::fchmod(fd.get(), 0600) != 0) return fail(with_os_error(prefix, errno));
    return fd;
}

class Progress {
public:
    explicit Progress(AppContext& app) : app_(app) {}

    // Lists every asset name of the release, not only the archives wanted.
    void searching(const std::vector<ReleaseAsset>& assets) const {
        json::Writer w;
        w.begin_object().member("state", "Ищем").key("активы").begin_array();
        for (const auto& a : assets) w.value(a.name);
        w.end_array().end_object();
        send(w.take());
    }
    void downloading(std::string_view file, std::uint64_t done, std::uint64_t total, float mib_per_s) const {
        json::Writer w;
        w.begin_object()
            .member("state", "Качаем")
            .member("файл", file)
            .member("скачано", done)
            .member("всего", total)
            .member("мегабайт_в_секунду", mib_per_s)
            .end_object();
        send(w.take());
    }
    void unpacking(std::string_view file, const fs::path& to) const {
        json::Writer w;
        w.begin_object()
            .member("state", "Распаковка")
            .member("файл", file)
            .member("куда", path_text(to))
            .end_object();
        send(w.take());
    }
    void finished(const fs::path& cudart) const {
        json::Writer w;
        w.begin_object().member("state", "Готово").member("в_какую_папку", path_text(cudart)).end_object();
        send(w.take());
    }

private:
    void send(std::string payload) const { app_.emit(kEngineEvent, std::move(payload)); }
    AppContext& app_;
};

// One archive of the run.
struct Archive {
    std::string_view asset;
    fs::path folder;  // where its files land
};

// Downloads the asset into `part`, resuming what is there.
Status fetch(const ReleaseAccess& access, const ReleaseAsset& asset, const fs::path& part,
             const Progress& progress, const std::stop_token& stop) {
    // A part larger than the asset is discarded; one of exactly the asset's size counts as
    // complete without a request; otherwise the rest is requested with a Range header.
    std::uint64_t offset = own_part_size(part);
    if (offset > asset.size) {
        remove_quietly(part);
        offset = 0;
    }
    if (offset == asset.size && offset != 0) return {};

    KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, release_client(access));
    std::vector<net::Header> headers;
    if (offset > 0) headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});

    int status = 0;
    bool head_seen = false;
    std::optional<std::string> failure;  // a local failure that ended the transfer
    UniqueFd out;
    std::uint64_t counter = 0;
    std::uint64_t started_at = 0;
    Clock::time_point started;
    Clock::time_point last_event;
    const auto on_head = [&](const net::ResponseHead& head) {
        head_seen = true;
        status = head.status;
        // Returning false aborts the transfer; the status is kept for the error text afterwards.
        if (status < 200 || status > 299) return false;
        // Appending happens only when the server answers a range request with 206; a 200 resends
        // the whole file, so the part is truncated and the count restarts at 0.
        const bool append = offset > 0 && status == 206;
        auto opened = open_part(part, append);
        if (!opened) {
            failure = std::move(opened.error());
            return false;
        }
        out = std::move(*opened);
        counter = append ? offset : 0;
        // started_at holds the bytes already on disk, so the speed counts only this run's bytes.
        started_at = counter;
        started = last_event = Clock::now();
        return true;
    };
    const auto on_data = [&](std::string_view chunk) {
        // Stopping the account task ends the transfer at the next chunk, and the partial file
        // stays for a resume.
        if (stop.stop_requested()) return false;
        if (auto written = write_all(out.get(), chunk); !written) {
            failure = with_os_error("не удалось записать " + asset.name + ": ", written.error());
            return false;
        }
        counter += chunk.size();
        // More than the release lists is never kept.
        if (counter > asset.size) return false;
        // Example: 5 MiB received in the 2 s since the head gives 2.5 MiB/s; the 0.001 s floor
        // prevents division by zero.
        if (const auto now = Clock::now(); now - last_event > kProgressGap) {
            const double seconds = std::max(std::chrono::duration<double>(now - started).count(), 0.001);
            const float speed =
                static_cast<float>(counter - started_at) / static_cast<float>(seconds) / 1048576.0f;
            progress.downloading(asset.name, counter, asset.size, speed);
            last_event = now;
        }
        return true;
    };
    const auto got = client.get_streamed(asset.url, headers, on_head, on_data);
    // Closes the part file before any outcome is reported.
    out.reset();
    // A local open or write failure is reported before the transport's own result.
    if (failure) return fail(std::move(*failure));
    if (!head_seen && !got) return fail("не удалось начать загрузку " + asset.name + ": " + got.error());
    if (!head_seen) status = got->status;
    if (status == 416 && offset == asset.size) return {};
    if (status < 200 || status > 299)
        return fail("сервер ответил " + std::to_string(status) + " на " + asset.name);
    // A finished transfer must end exactly at the listed size: if 60 of 100 bytes arrive, this
    // fails, and the next run sends "bytes=60-".
    if (counter > asset.size || (got && counter != asset.size)) {
        return fail(asset.name + ": ждали " + std::to_string(asset.size) + " байт, пришло " +
                    std::to_string(counter) + ". Файл сохранён для докачки");
    }
    // A transfer broken after a valid head keeps the part file for the next run.
    if (!got) return fail("загрузка " + asset.name + " прервана: " + got.error());
    return {};
}

// Unpacks the verified part file into `folder`, then deletes it.
Status unpack(const ReleaseAsset& asset, const fs::path& part, const fs::path& folder,
              const Progress& progress) {
    progress.unpacking(asset.name, folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(with_os_error("не удалось создать " + path_text(folder) + ": ", ec));
    // unpack_flat returns the number of files written; each kind of error is worded separately
    // below.
    const auto written = unpack_flat(part, folder);
    if (!written) {
        using Kind = FlatUnpackError::Kind;
        const FlatUnpackError& e = written.error();
        const std::string i = std::to_string(e.index);
        switch (e.kind) {
            case Kind::unsafe:
            case Kind::too_large: return fail(e.cause);
            case Kind::not_opened: return fail("не удалось открыть " + path_text(part) + ": " + e.cause);
            case Kind::unreadable: return fail(path_text(part) + " не читается как архив: " + e.cause);
            case Kind::entry_unreadable: return fail("запись " + i + " не читается: " + e.cause);
            case Kind::nameless: return fail("запись " + i + " без имени файла");
            case Kind::not_read: return fail(e.name + " не прочитан: " + e.cause);
            case Kind::not_created: return fail("не удалось создать " + e.name + ": " + e.cause);
            case Kind::not_written: return fail("не удалось записать " + e.name + ": " + e.cause);
        }
    }
    // An archive that yields no files is an error, and its part file is kept.
    if (*written == 0) return fail("в " + path_text(part) + " не нашлось ни одного файла");
    // The part is removed only after a successful unpack; after a failed unpack, fetch finds the
    // verified file complete and skips the request.
    remove_quietly(part);
    return {};
}

}  // namespace

CommandResult download_cuda_engine(AppContext& app, const AccountHandle& account,
                                   const ReleaseAccess& access) {
    // Files are not replaced while the sidecar runs.
    if (is_running(app.state<SidecarState>()))
        return fail("остановите модель: она держит файлы движка, их нельзя заменить на ходу");
    const profile::Profile current = profile::current_profile(app.state<profile::ProfileState>(), *account);
    if (current.hardware.gpu_vendor != profile::GpuVendor::nvidia) {
        return fail("на этой машине нет карты NVIDIA (видимая: «" + current.hardware.gpu_name +
                    "»), библиотеки CUDA не нужны и не качаются");
    }
    // The task is held for the whole run, and its stop token cancels the downloads.
    const AccountTask task = account->start_task();
    const Progress progress(app);
    const std::string tag(kCudaRelease);

    KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, release_client(access));
    KELNO_ASSIGN_OR_RETURN(const auto assets, read_release(client, access.api, "ggml-org", "llama.cpp", tag));

    const fs::path tools = tools_dir(system_engine_sources());
    const fs::path cudart = tools / "cudart";
    // The server archive comes first, then the runtime; a failure in either ends the run, and a
    // server archive already unpacked stays in place.
    const Archive archives[] = {{kCudaServerAsset, tools / "llama"}, {kCudaRuntimeAsset, cudart}};
    std::error_code temp_ec;
    // An empty temp_dir means the system temp folder; failing to find it aborts the run.
    const fs::path temp = access.temp_dir.empty() ? fs::temp_directory_path(temp_ec) : access.temp_dir;
    if (temp_ec) return fail(os_error_text(temp_ec.value()));

    for (const auto& archive : archives) {
        const std::string name(archive.asset);
        const ReleaseAsset* asset = nullptr;
        for (const auto& a : assets) {
            if (a.name == name) {
                asset = &a;
                break;
            }
        }
        if (asset == nullptr) {
            return fail("в релизе " + tag + " нет файла " + name + ". Проверь " + std::string(kReleasePages) +
                        "/ggml-org/llama.cpp/releases/tag/" + tag);
        }
        // The part name depends only on the asset name, so a later run finds the same file and
        // resumes it.
        const fs::path part = temp / ("kelno-" + name + ".part");
        // Code from the network is run only when the release vouches for it.
        if (asset->sha256.size() != 64) {
            remove_quietly(part);
            return fail("в релизе " + tag + " нет SHA-256 файла " + name +
                        ": непроверенный движок не устанавливается");
        }
        // Sent before each archive, so twice in a run that completes.
        progress.searching(assets);
        KELNO_TRY(fetch(access, *asset, part, progress, task.stop_token()));
        // The hash covers the whole part file, including bytes from earlier runs.
        auto digest = sha256_file(part);
        if (!digest) return fail(std::move(digest.error()));
        if (*digest != asset->sha256) {
            // A mismatch deletes the part, so the next run downloads from scratch instead of
            // resuming bad bytes.
            remove_quietly(part);
            return fail(name + ": SHA-256 не совпал: ожидался " + asset->sha256 + ", получен " + *digest);
        }
        KELNO_TRY(unpack(*asset, part, archive.folder, progress));
    }
    progress.finished(cudart);
    const profile::Profile after = profile::current_profile(app.state<profile::ProfileState>(), *account);
    // The engine is detected again, so the answer reflects the files just installed.
    return engine_status_json(detect_engine(after.hardware));
}

namespace {

void invoke_engine_download_cuda(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    ReleaseAccess access;
    // Only the network settings come from the account; the other ReleaseAccess fields keep their
    // defaults.
    access.settings = net::account_network_settings(account);
    answer(inv, download_cuda_engine(app, account, access));
}

constexpr std::array kEntries{
    NamedEntry{"engine_download_cuda", &invoke_engine_download_cuda},
};

}  // namespace

std::span<const NamedEntry> cuda_download_command_entries() { return kEntries; }

}  // namespace kelno::engine
