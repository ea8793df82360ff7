#pragma once
// Starting one llama.cpp server for a model with one llama.cpp build, and
// making sure it is ready before anyone uses it.
//
// spawn_llama_server checks the preconditions (server program, model file,
// context floor, load guard), builds the command line, starts the server on
// 127.0.0.1 with its output read into its log, waits until the log shows
// "model loaded" and "listening on", reads where the layers went, and
// confirms readiness with one real chat request that carries the server's
// key. A server that ends during the wait is noticed at once: its exit code
// and last log lines are the error. Every failure after the start ends the
// server; what the launch hands over belongs to the caller.
//
// A build's shared libraries lie beside its server program (and in its
// "cudart" and "lib" folders when those exist); those folders go first on
// the server's LD_LIBRARY_PATH.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cpu_topology.hpp"
#include "engine/sidecar.hpp"
#include "foundation/result.hpp"
#include "model_configs/model_config.hpp"
#include "recipes/catalog.hpp"
#include "settings/record.hpp"

namespace kelno::engine {

struct RuntimeEntry;

// The error of a start given up because its account signed out.
inline constexpr std::string_view kStartStopped = "запуск модели остановлен";

// One llama.cpp build to launch with.
struct LaunchPlan {
    std::filesystem::path executable;  // the server program
    std::filesystem::path folder;      // the build's folder, the server's working folder
    // In front of the server's LD_LIBRARY_PATH: `folder`, then its "cudart"
    // and "lib" when they are folders.
    std::vector<std::filesystem::path> library_dirs;
    std::string runtime_id;
    std::string runtime_name;
    std::string backend;
};

// The plan of a launchable runtime row (engine/runtimes.hpp): its server
// program, its folder, the library folders found there now.
LaunchPlan launch_plan_for(const RuntimeEntry& row);

// What a launch reads of the account and the machine, gathered once per start.
struct LaunchContext {
    // The model's launch settings by its file name (model_config_for).
    std::function<std::optional<model_configs::ModelConfig>(std::string_view file)> model_config;
    settings::ModelDefaults defaults;  // minContext, guard, customLimitGb
    CpuTopology topology;
    std::uint64_t ram_mib = 0;  // the machine's memory
    std::string gpu_name;       // as the hardware profile names it; empty when unknown
    // The folders searched for the tools folder, named when the server
    // program is missing (llama_dir_candidates).
    std::vector<std::filesystem::path> searched;
    ServerLimits limits;
    std::stop_token stop;  // a logout: the launch gives up and ends its server
};

// The server's command line:
//   -m <model> --host 127.0.0.1 --port <port> -ngl <gpuLayers, else 99>
//   -c <context> [-ctk <kv> -ctv <kv>] --jinja --reasoning off -lv 4
// then, for a model with launch settings: -t/-tb (thread_arguments),
// --n-cpu-moe (above 0), -b, -ub, -fa on|off (each when set); then
// --api-key-file <key_file>. With `cpu_only` the value after "-ngl" is "0".
// An empty KV-cache type leaves out -ctk and -ctv (the server's default).
// With flash attention off a quantized V cache cannot load, so -ctv is left
// out then (the server's default type) and `notes` says so.
struct ServerArguments {
    std::vector<std::string> args;
    std::vector<std::string> notes;  // for the server's log
};
ServerArguments server_arguments(const recipes::Recipe& recipe,
                                 const std::optional<model_configs::ModelConfig>& config,
                                 const std::filesystem::path& model_path, std::uint16_t port, bool cpu_only,
                                 const CpuTopology& topology, const std::filesystem::path& key_file);

// The device of a "--list-devices" listing ("  Vulkan0: <description> (...)"
// lines) to run on: among the Vulkan and ROCm devices, the first whose
// description holds `gpu_name` (ASCII case ignored), else the first whose
// description does not say "graphics" (an integrated adapter); else none.
std::optional<std::string> choose_device(std::string_view listing, std::string_view gpu_name);

// `port` unless a server listens on it at 127.0.0.1 now, else a free port
// the system picks; 0 when none can be had.
std::uint16_t usable_port(std::uint16_t port);

// Called between looks at the log; an error ends the wait with it.
using WaitCheck = std::function<Status()>;

// Waits until a line of `log` holds `marker`, looking every `limits.poll`.
// After `limit`: "сервер не сообщил «<marker>» за <limit>. Последние строки
// лога:\n<the last timeout_lines lines>", the limit written "300s" (or
// "500ms" when not whole seconds).
Status wait_for_server_log(const SidecarLog& log, std::string_view marker, std::chrono::milliseconds limit,
                           const ServerLimits& limits, const WaitCheck& check = {});

// The launch described above. Errors, in the order of the checks:
//   "не найден llama-server\n  искали: <searched>\n  ожидался файл: <program>\n
//    ставится вместе с приложением, скачивается автоматически"
//   "не найден файл модели <name>\n  папка моделей: <folder>"
//   "контекст модели <c> меньше минимума <m>. Откройте «Модели по умолчанию» или уменьшите минимум"
//   "модель занимает <s> МБ, а лимит загрузки — <l> МБ (режим <guard>). Измените «Модели по
//    умолчанию», выберите квант поменьше или разрешите загрузку вручную"
//   "не удалось подготовить ключ сервера: <cause>"
//   "не удалось запустить llama-server: <cause>"
//   the readiness wait's time-out (wait_for_server_log)
//   "сервер завершился, не дождавшись «<marker>» (код <c>). Последние строки лога:\n<lines>"
//   kStartStopped (the stop token)
//   the placement summary of a full-GPU recipe whose layers mostly stayed off the GPU
//   "не удалось создать HTTP-клиент: <cause>"
//   "проверка готовности не прошла: <cause>"
//   "сервер принял соединение, но не ответил на запрос: <status>"
// When `port` is taken, the server gets a free port instead (the process's
// `port` says which).
Result<std::unique_ptr<SidecarProcess>> spawn_llama_server(const LaunchPlan& plan,
                                                           const recipes::Recipe& recipe,
                                                           const std::filesystem::path& model_path,
                                                           std::uint16_t port, bool cpu_only,
                                                           const LaunchContext& context);

}  // namespace kelno::engine
