/*
 * Prepares one llama-server process on the loopback address, starts it and waits until it answers.
 * spawn_llama_server checks the executable and the model, applies the per-model config to the
 * recipe, and runs the context floor and the load guard. It then builds the argument list with
 * server_arguments and picks a port with usable_port; for Vulkan or ROCm builds it also picks a
 * device from the build's own --list-devices. Two detached reader threads feed stdout and stderr
 * into a shared log. wait_for_server_log scans that log for the loaded and listening markers,
 * while the watch callback looks for a stop request or an early exit. The offload placement is
 * then judged, and one tiny chat request confirms readiness.
 */
#include "engine/launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "engine/runtimes.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/thread.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHost = "127.0.0.1";
// Passed as -ngl when the model config sets no gpu_layers; cpu_only overrides it with 0.
constexpr std::uint32_t kDefaultGpuLayers = 99;
constexpr std::string_view kLoadedMarker = "model loaded";
constexpr std::string_view kListeningMarker = "listening on";
// A one-token, non-streamed chat request, so the readiness check costs the server almost nothing.
constexpr std::string_view kReadinessBody =
    R"({"messages":[{"role":"user","content":"ping"}],"max_tokens":1,"stream":false})";
// The shared libraries that tell a Vulkan or ROCm build.
constexpr std::string_view kDeviceLibraries[] = {"libggml-vulkan.so", "libggml-hip.so"};
// The cap passed to read_pipe_capped for the device listing.
constexpr std::size_t kListingBytes = 65536;

// Lowers only ASCII letters and leaves other bytes, including UTF-8 sequences, unchanged;
// choose_device uses it for its case-blind match.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool folder_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// True whenever the status of the path can be read, whatever kind of file it is.
bool has_metadata(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

std::optional<std::uintmax_t> size_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return size;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// 8000 ms gives "8s" and 1500 ms gives "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

std::string last_lines(const SidecarLog& log, std::size_t n) {
    std::vector<std::string> lines = log_tail(log, n);
    return joined(lines, "\n");
}

// The KV-cache types that only load with flash attention on (as V cache).
bool quantized_cache(std::string_view type) { return type != "f32" && type != "f16" && type != "bf16"; }

// The load limit of the guard in MiB, none for "off".
std::optional<std::uint64_t> load_limit_mib(const settings::ModelDefaults& d, std::uint64_t ram_mib) {
    // Example with ram_mib = 16384: strict gives 9830, relaxed 14745, and any unknown guard 12288,
    // each truncated. custom uses custom_limit_gb alone and ignores the RAM.
    double limit = 0;
    if (d.guard == "off") return std::nullopt;
    if (d.guard == "strict") {
        limit = static_cast<double>(ram_mib) * 0.6;
    } else if (d.guard == "relaxed") {
        limit = static_cast<double>(ram_mib) * 0.9;
    } else if (d.guard == "custom") {
        limit = static_cast<double>(d.custom_limit_gb * 1024.0f);
    } else {
        limit = static_cast<double>(ram_mib) * 0.75;
    }
    // A zero, negative or NaN limit becomes 0 MiB, which any model of 1 MiB or more then exceeds
    // in check_load_guard.
    if (!(limit > 0)) return 0;
    return static_cast<std::uint64_t>(std::trunc(limit));
}

Status check_context_floor(const recipes::Recipe& recipe, const settings::ModelDefaults& defaults) {
    if (recipe.context >= defaults.min_context) return {};
    return fail("контекст модели " + std::to_string(recipe.context) + " меньше минимума " +
                std::to_string(defaults.min_context) +
                ". Откройте «Модели по умолчанию» или уменьшите минимум");
}

Status check_load_guard(const fs::path& model_path, const LaunchContext& context) {
    const auto limit = load_limit_mib(context.defaults, context.ram_mib);
    if (!limit) return {};
    const auto size = size_of(model_path);
    // A model whose size cannot be read passes the guard. The size is whole MiB rounded down, so
    // 1.9 MiB counts as 1.
    if (!size) return {};
    const std::uint64_t size_mib = *size / 1048576;
    if (size_mib <= *limit) return {};
    return fail("модель занимает " + std::to_string(size_mib) + " МБ, а лимит загрузки — " +
                std::to_string(*limit) + " МБ (режим " + context.defaults.guard +
                "). Измените «Модели по умолчанию», выберите квант поменьше или разрешите загрузку вручную");
}

// The server's LD_LIBRARY_PATH: the plan's folders first.
std::string library_path(const LaunchPlan& plan) {
    std::vector<std::string> dirs;
    for (const auto& dir : plan.library_dirs) dirs.push_back(dir.string());
    return library_path_with(fs::path(joined(dirs, ":")));
}

// Whether a GPU backend library lies in one of the build's library folders.
bool builds_for_devices(const LaunchPlan& plan) {
    for (const auto& folder : plan.library_dirs) {
        for (auto name : kDeviceLibraries) {
            std::error_code ec;
            if (fs::is_regular_file(folder / std::string(name), ec)) return true;
        }
    }
    return false;
}

// Runs the build's "--list-devices"; none when it cannot run, fails, or
// does not end within the limit.
std::optional<std::string> device_listing(const LaunchPlan& plan, const ServerLimits& limits) {
    platform::ProcessSpec spec;
    spec.program = plan.executable;
    spec.args = {"--list-devices"};
    spec.cwd = plan.folder;
    // The listing runs with the same library path as the server, so it sees the same backend
    // libraries.
    spec.env.push_back({"LD_LIBRARY_PATH", library_path(plan)});
    spec.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(spec);
    if (!child) return std::nullopt;
    auto cancel = ReadCancel::make();
    if (!cancel) return std::nullopt;
    CappedOutput output;
    // The output is read on its own thread while this thread waits for the exit, so a full pipe
    // cannot stall the child.
    auto reader = spawn_thread("kelno-devices", [&output, &cancel, pipe = child->take_stdout()]() mutable {
        output = read_pipe_capped(std::move(pipe), kListingBytes, &*cancel);
    });
    if (!reader) return std::nullopt;
    auto status = child->wait_for(limits.device_listing);
    // On a wait error, or a child still running at the limit, the process tree is killed and
    // reaped and the read is cancelled.
    if (!status || !*status) {
        child->kill_tree();
        (void)child->wait();
        cancel->cancel();
        return std::nullopt;
    }
    // A process the listing left behind may hold the pipe open.
    cancel->cancel();
    reader->join();
    if ((*status)->code != 0) return std::nullopt;
    return std::move(output.text);
}

// Counts the reader threads of a server's output still running, so that a
// server that ended can be reported with its last lines.
struct OpenStreams {
    std::atomic<int> open{0};

    // Polls every 5 ms and returns at the deadline even if readers are still open.
    void wait_closed(std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        while (open.load() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

Status start_reader(platform::UniqueFd pipe, std::shared_ptr<SidecarLog> log, std::size_t cap,
                    std::shared_ptr<OpenStreams> streams) {
    // The count rises before the thread starts, so wait_closed never sees zero while a reader is
    // about to begin; a failed start takes the count back.
    streams->open.fetch_add(1);
    auto thread = spawn_thread("kelno-llama-log", [pipe = std::move(pipe), log, cap, streams]() mutable {
        collect_log_lines(std::move(pipe), std::move(log), cap);
        streams->open.fetch_sub(1);
    });
    if (!thread) {
        streams->open.fetch_sub(1);
        return fail("не удалось запустить поток чтения вывода: " + thread.error());
    }
    // The thread is detached and ends when its pipe closes; its shared pointers keep the log and
    // the counter alive past the process.
    thread->detach();
    return {};
}

Status confirm_readiness(SidecarProcess& process, const ServerLimits& limits) {
    net::ClientOptions options;
    options.direct = true;
    options.connect_timeout = limits.ready_request;
    options.total_timeout = limits.ready_request;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return fail("не удалось создать HTTP-клиент: " + client.error());
    // Sends the authorization the process holds, matching the key the server was started with.
    const auto [auth_name, auth_value] = process.authorization();
    const std::string url =
        "http://" + std::string(kHost) + ":" + std::to_string(process.port) + "/v1/chat/completions";
    auto answer =
        client->post(url, {{"Content-Type", "application/json"}, {auth_name, auth_value}}, kReadinessBody);
    if (!answer) return fail("проверка готовности не прошла: " + answer.error());
    const int status = answer->head.status;
    // A successful connection is not enough; only a 2xx answer confirms the server.
    if (status < 200 || status > 299) {
        return fail("сервер принял соединение, но не ответил на запрос: " + net::status_text(status));
    }
    push_log_line(*process.log, process.log_cap,
                  "готовность подтверждена запросом, статус " + net::status_text(status));
    return {};
}

}  // namespace

LaunchPlan launch_plan_for(const RuntimeEntry& row) {
    LaunchPlan plan;
    // A row without an executable gives an empty path, which spawn_llama_server reports as
    // llama-server not found.
    plan.executable = row.executable.value_or(fs::path());
    plan.folder = row.path;
    // A release archive may keep the server and its libraries in a folder
    // of its own inside the runtime folder: that folder comes first.
    if (row.executable && row.executable->has_parent_path() && row.executable->parent_path() != row.path)
        plan.library_dirs.push_back(row.executable->parent_path());
    // Example: row.path /r with executable /r/bin/llama-server gives /r/bin and /r, then /r/cudart
    // and /r/lib when those folders exist.
    plan.library_dirs.push_back(row.path);
    for (const char* sub : {"cudart", "lib"}) {
        if (folder_exists(row.path / sub)) plan.library_dirs.push_back(row.path / sub);
    }
    plan.runtime_id = row.id;
    plan.runtime_name = row.name;
    plan.backend = row.backend;
    return plan;
}

ServerArguments server_arguments(const recipes::Recipe& recipe,
                                 const std::optional<model_configs::ModelConfig>& config,
                                 const fs::path& model_path, std::uint16_t port, bool cpu_only,
                                 const CpuTopology& topology, const fs::path& key_file) {
    ServerArguments out;
    auto& a = out.args;
    // The config's gpu_layers is used whenever it is set, 0 included; otherwise 99.
    const std::uint32_t gpu_layers = config && config->gpu_layers ? *config->gpu_layers : kDefaultGpuLayers;
    a = {"-m",     model_path.string(),           "--host", std::string(kHost),
         "--port", std::to_string(port),          "-ngl",   cpu_only ? "0" : std::to_string(gpu_layers),
         "-c",     std::to_string(recipe.context)};
    // Only an explicit false counts as off. An unset flash_attn leaves the server's default and
    // still gets -ctv.
    const bool flash_off = config && config->flash_attn == false;
    if (!recipe.kv_cache.empty()) {
        a.insert(a.end(), {"-ctk", recipe.kv_cache});
        // A quantized V cache without flash attention is left out, with a note in the log; the K
        // cache type is still passed.
        if (flash_off && quantized_cache(recipe.kv_cache)) {
            out.notes.push_back("KV-кэш " + recipe.kv_cache +
                                " для V требует flash attention, а он выключен (-fa off): V-кэш остаётся "
                                "типа сервера по умолчанию");
        } else {
            a.insert(a.end(), {"-ctv", recipe.kv_cache});
        }
    }
    a.insert(a.end(), {"--jinja", "--reasoning", "off", "-lv", "4"});
    if (config) {
        // The thread, MoE, batch and flash options are added only when a model config exists.
        const auto threads = thread_arguments(topology, config->threads, config->batch_threads);
        a.insert(a.end(), threads.begin(), threads.end());
        if (config->n_cpu_moe && *config->n_cpu_moe > 0) {
            a.insert(a.end(), {"--n-cpu-moe", std::to_string(*config->n_cpu_moe)});
        }
        if (config->batch) a.insert(a.end(), {"-b", std::to_string(*config->batch)});
        if (config->ubatch) a.insert(a.end(), {"-ub", std::to_string(*config->ubatch)});
        if (config->flash_attn) a.insert(a.end(), {"-fa", *config->flash_attn ? "on" : "off"});
    }
    // The key file is always the last argument, after every optional one.
    a.insert(a.end(), {"--api-key-file", key_file.string()});
    return out;
}

std::optional<std::string> choose_device(std::string_view listing, std::string_view gpu_name) {
    const std::string gpu = ascii_lower(gpu_name);
    std::optional<std::string> fallback;
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        // Handles CRLF line ends as well as LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        const auto colon = line.find(':');
        // Lines without a colon, such as headings, are skipped.
        if (colon == std::string_view::npos) continue;
        const std::string name(utf8::trim(line.substr(0, colon)));
        const std::string description = ascii_lower(utf8::trim(line.substr(colon + 1)));
        // Only names starting with Vulkan or ROCm count. The first device whose lowercased
        // description lacks "graphics" becomes the fallback, and the first whose description
        // contains the GPU name wins at once. With "Vulkan0: Foo Graphics" and "Vulkan1: Bar X",
        // the GPU name "bar" gives Vulkan1, and an empty GPU name also gives Vulkan1 as the
        // fallback.
        if (!name.starts_with("Vulkan") && !name.starts_with("ROCm")) continue;
        if (!fallback && description.find("graphics") == std::string::npos) fallback = name;
        if (!gpu.empty() && description.find(gpu) != std::string::npos) return name;
    }
    return fallback;
}

std::uint16_t usable_port(std::uint16_t port) {
    const auto loopback = [](std::uint16_t p) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(p);
        return addr;
    };
    // Binds a fresh loopback socket and reads back the port actually bound, so wanted = 0 yields a
    // port the system picked; 0 means failure. The socket closes on return.
    const auto try_bind = [&](std::uint16_t wanted) -> std::uint16_t {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return 0;
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = loopback(wanted);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
        socklen_t len = sizeof addr;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
        return ntohs(addr.sin_port);
    };
    // The connections of a server that just ended linger on its port for a
    // while; they keep a bind from succeeding, yet the next server binds
    // beside them. The port is taken only when someone listens on it.
    const auto listened_on = [&](std::uint16_t p) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // If no socket can be made, the port is treated as taken.
        if (!fd) return true;
        const sockaddr_in addr = loopback(p);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
        // An immediate error other than a refusal also counts as taken; only a refusal means
        // nobody listens.
        if (errno != EINPROGRESS) return errno != ECONNREFUSED;
        pollfd pfd{fd.get(), POLLOUT, 0};
        // Waits up to 200 ms for the connect; no answer within that time counts as taken.
        if (::poll(&pfd, 1, 200) <= 0) return true;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        return err != ECONNREFUSED;
    };
    if (port != 0) {
        // The requested port is kept when it binds, or when the bind fails but nobody listens.
        // Otherwise a system-picked port is used, or 0 if even that bind fails.
        if (try_bind(port) == port || !listened_on(port)) return port;
    }
    return try_bind(0);
}

Status wait_for_server_log(const SidecarLog& log, std::string_view marker, std::chrono::milliseconds limit,
                           const ServerLimits& limits, const WaitCheck& check) {
    const auto started = Clock::now();
    for (;;) {
        // Each pass scans every line the log still holds, so a marker logged before the wait began
        // is found at once.
        for (const auto& line : log.lines()) {
            if (line.find(marker) != std::string::npos) return {};
        }
        // The check runs on each pass before the time limit is tested, and its failure ends the
        // wait with the check's own message.
        if (check) KELNO_TRY(check());
        if (Clock::now() - started >= limit) {
            return fail("сервер не сообщил «" + std::string(marker) + "» за " + limit_text(limit) +
                        ". Последние строки лога:\n" + last_lines(log, limits.timeout_lines));
        }
        std::this_thread::sleep_for(limits.poll);
    }
}

Result<std::unique_ptr<SidecarProcess>> spawn_llama_server(const LaunchPlan& plan,
                                                           const recipes::Recipe& recipe,
                                                           const fs::path& model_path, std::uint16_t port,
                                                           bool cpu_only, const LaunchContext& context) {
    const ServerLimits& limits = context.limits;
    // The executable is only checked for existence; the message lists the folders that were
    // searched.
    if (plan.executable.empty() || !has_metadata(plan.executable)) {
        std::vector<std::string> searched;
        for (const auto& dir : context.searched) searched.push_back(path_text(dir));
        return fail("не найден llama-server\n  искали: " + joined(searched, ", ") +
                    "\n  ожидался файл: " + path_text(plan.executable) +
                    "\n  ставится вместе с приложением, скачивается автоматически");
    }
    if (!has_metadata(model_path)) {
        const std::string name =
            model_path.has_filename() ? path_text(model_path.filename()) : path_text(model_path);
        return fail("не найден файл модели " + name +
                    "\n  папка моделей: " + path_text(model_path.parent_path()));
    }

    auto log = std::make_shared<SidecarLog>();
    recipes::Recipe adjusted = recipe;
    std::optional<model_configs::ModelConfig> config;
    // The per-model config, when the context provides a lookup, may replace the recipe's context
    // and KV cache type before the checks run.
    if (context.model_config) config = context.model_config(recipe.file);
    if (config && config->context) adjusted.context = *config->context;
    if (config && config->kv_cache) adjusted.kv_cache = *config->kv_cache;
    // Both checks run before any key, port or process exists, so a refusal leaves nothing to clean
    // up.
    KELNO_TRY(check_context_floor(adjusted, context.defaults));
    KELNO_TRY(check_load_guard(model_path, context));

    auto key = ServerKey::make();
    if (!key) return fail("не удалось подготовить ключ сервера: " + key.error());
    // The port is chosen before the arguments are built, since --port carries it.
    const std::uint16_t listen_port = usable_port(port);
    ServerArguments command =
        server_arguments(adjusted, config, model_path, listen_port, cpu_only, context.topology, key->file());
    // Device choice is skipped for CPU-only starts and for builds without Vulkan or ROCm
    // libraries. Any failure in the listing just leaves --device out.
    if (!cpu_only && builds_for_devices(plan)) {
        if (auto listing = device_listing(plan, limits)) {
            if (auto device = choose_device(*listing, context.gpu_name)) {
                command.args.insert(command.args.end(), {"--device", *device});
            }
        }
    }
    // Notes from server_arguments enter the log ahead of the server's own output.
    for (auto& note : command.notes) push_log_line(*log, kSidecarLogCap, std::move(note));

    platform::ProcessSpec spec;
    spec.program = plan.executable;
    spec.args = std::move(command.args);
    spec.cwd = plan.folder;
    spec.env.push_back({"LD_LIBRARY_PATH", library_path(plan)});
    spec.stdout_mode = platform::Stdio::pipe;
    spec.stderr_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(spec);
    if (!child) return fail("не удалось запустить llama-server: " + child.error());
    auto streams = std::make_shared<OpenStreams>();
    // The pipes are taken out before the child moves into the process object.
    platform::UniqueFd out = child->take_stdout(), err = child->take_stderr();
    // From here on, every failure drops the process, which ends the server.
    auto process =
        std::make_unique<SidecarProcess>(std::move(*child), log, listen_port, key->key(), key->release_dir());
    process->recipe = std::move(adjusted);
    KELNO_TRY(start_reader(std::move(out), log, process->log_cap, streams));
    KELNO_TRY(start_reader(std::move(err), log, process->log_cap, streams));

    std::string_view awaited;
    // awaited is read through the reference when the check fails, so it must be set before each
    // wait.
    const WaitCheck watch = [&]() -> Status {
        if (context.stop.stop_requested()) return fail(std::string(kStartStopped));
        auto status = process->child.try_wait();
        // An unreadable or still-running status counts as alive. After an exit, the readers get
        // output_drain to catch the last lines before they are quoted.
        if (!status || !*status) return {};
        streams->wait_closed(limits.output_drain);
        return fail("сервер завершился, не дождавшись «" + std::string(awaited) + "» (код " +
                    std::to_string((*status)->code) + "). Последние строки лога:\n" +
                    last_lines(*log, limits.timeout_lines));
    };
    awaited = kLoadedMarker;
    KELNO_TRY(wait_for_server_log(*log, kLoadedMarker, limits.load_wait, limits, watch));
    awaited = kListeningMarker;
    KELNO_TRY(wait_for_server_log(*log, kListeningMarker, limits.listen_wait, limits, watch));

    process->offload = parse_offload_log(log_tail(*log, limits.offload_lines));
    // Placement is judged only for full_gpu recipes started with the GPU. A config with gpu_layers
    // = 0 means the GPU was not wanted.
    if (process->recipe.full_gpu && !cpu_only) {
        const bool gpu_wanted = !(config && config->gpu_layers == 0u);
        const GpuRequest request = gpu_wanted ? GpuRequest::wanted : GpuRequest::not_wanted;
        const OffloadClass placement = classify_offload(process->offload, request);
        const auto summary = offload_summary(process->offload, request);
        // A mostly or half placement only prints a warning on standard error. Any other placement
        // short of full fails when the GPU was wanted and passes when it was not.
        if (placement == OffloadClass::mostly || placement == OffloadClass::half) {
            std::fprintf(stderr, "размещение неполное, но рабочее: %s\n", summary.value_or("").c_str());
        } else if (placement != OffloadClass::full && gpu_wanted) {
            return fail(summary.value_or(""));
        }
    }
    // Readiness is confirmed last, after both log markers, with one real request.
    KELNO_TRY(confirm_readiness(*process, limits));
    return process;
}

}  // namespace kelno::engine
