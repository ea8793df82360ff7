// One server launch against the fake llama-server: the command line Kelno
// builds (and that the fake, like the real build, accepts), the readiness
// wait and request, the failures a launch reports, the server's key.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/runtimes.hpp"
#include "engine/sidecar.hpp"
#include "server/sidecar_fixture.hpp"

namespace kelno::test {
namespace {

using engine::CpuTopology;
using model_configs::ModelConfig;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A hybrid topology: 20 logical and 14 physical cores, 6 performance and 8 efficiency, with
// default_threads 6 and batch_threads 14. With threads set to 6, the hybrid case expects "-t 6 -tb
// 14", so the batch thread count here reaches the list.
CpuTopology hybrid_cpu() {
    CpuTopology t;
    t.logical_cores = 20;
    t.physical_cores = 14;
    t.performance_cores = 6;
    t.efficiency_cores = 8;
    t.default_threads = 6;
    t.batch_threads = 14;
    return t;
}

// Eight cores, all of them performance cores, with efficiency_cores left at its default. With this
// topology the expected lists carry only "-t", unless the config sets batch_threads itself, as
// every_setting does with "-tb 10".
CpuTopology plain_cpu() {
    CpuTopology t;
    t.logical_cores = 8;
    t.physical_cores = 8;
    t.performance_cores = 8;
    t.default_threads = 8;
    t.batch_threads = 8;
    return t;
}

// Sets every launch field so that one case covers each optional flag. The loop copies context
// 16384 and kv_cache q4_0 onto the recipe, so they show up as "-c 16384" and as q4_0 for both -ctk
// and -ctv. gpu_layers 20 replaces the "99" that the other cases get for -ngl.
ModelConfig every_setting() {
    ModelConfig c;
    c.name = "tiny.gguf";
    c.context = 16384;
    c.gpu_layers = 20;
    c.threads = 4;
    c.batch_threads = 10;
    c.n_cpu_moe = 3;
    c.batch = 512;
    c.ubatch = 256;
    c.flash_attn = true;
    c.kv_cache = "q4_0";
    return c;
}

// The fixed head that most expected lists start with, in the order server_arguments emits it:
// model, loopback host, port, GPU layers, context, and the same cache type for K and V, then
// --jinja, reasoning off and log level 4. The cases that drop a cache flag spell out their whole
// list instead.
Args base_args(const std::string& model, std::uint16_t port, const std::string& ngl,
               const std::string& context, const std::string& kv) {
    return {
        "-m",   model, "--host", "127.0.0.1", "--port",  std::to_string(port), "-ngl", ngl,   "-c", context,
        "-ctk", kv,    "-ctv",   kv,          "--jinja", "--reasoning",        "off",  "-lv", "4"};
}

// Takes the head by value, so appending the tail leaves the caller's list untouched and each case
// builds its own copy.
Args with(Args a, const Args& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Each list is checked as built, then run: the fake refuses what the real
// server refuses, so a list it will not start with fails here.
TEST_F(SidecarTest, ArgumentListsAreExactAndAccepted) {
    // The key-file path given to server_arguments. The real launch writes its own file, so before
    // comparing, the loop replaces the running server's last argument with this value.
    const std::string key = "/run/key";
    const std::string m = model_.string();
    // Only threads is set here, so the other flags come from the topology or are left out.
    ModelConfig threads_only;
    threads_only.name = "tiny.gguf";
    threads_only.threads = 6;
    // The same config with flash attention explicitly off. The expected list then keeps -ctk q8_0,
    // drops -ctv, adds "-fa off" and expects one note.
    ModelConfig fa_off = threads_only;
    fa_off.flash_attn = false;
    // n_cpu_moe set to 0 must produce no --n-cpu-moe flag at all, just as if it were unset.
    ModelConfig moe_zero = threads_only;
    moe_zero.n_cpu_moe = 0;
    struct Case {
        const char* what;
        std::optional<ModelConfig> config;
        bool cpu_only;
        CpuTopology cpu;
        std::string kv;
        Args expected;
        // Its value must equal the number of notes that server_arguments returns, which is either
        // 0 or 1, and it must also match whether the launch log opens with the note line.
        bool noted = false;  // the V cache fell back to the server's default
    } cases[] = {
        {"no launch settings", std::nullopt, false, hybrid_cpu(), "q8_0",
         with(base_args(m, port_, "99", "32768", "q8_0"), {"--api-key-file", key})},
        {"cpu only", std::nullopt, true, hybrid_cpu(), "q8_0",
         with(base_args(m, port_, "0", "32768", "q8_0"), {"--api-key-file", key})},
        {"threads on a hybrid cpu", threads_only, false, hybrid_cpu(), "q8_0",
         with(base_args(m, port_, "99", "32768", "q8_0"), {"-t", "6", "-tb", "14", "--api-key-file", key})},
        {"threads without efficiency cores", threads_only, false, plain_cpu(), "q8_0",
         with(base_args(m, port_, "99", "32768", "q8_0"), {"-t", "6", "--api-key-file", key})},
        {"no MoE layers on the cpu", moe_zero, false, plain_cpu(), "f16",
         with(base_args(m, port_, "99", "32768", "f16"), {"-t", "6", "--api-key-file", key})},
        {"every setting", every_setting(), false, plain_cpu(), "q4_0",
         with(base_args(m, port_, "20", "16384", "q4_0"),
              {"-t", "4", "-tb", "10", "--n-cpu-moe", "3", "-b", "512", "-ub", "256", "-fa", "on",
               "--api-key-file", key})},
        {"flash attention off with a quantized cache", fa_off, false, plain_cpu(), "q8_0",
         Args{"-m", m,       "--host", "127.0.0.1", "--port",  std::to_string(port_), "-ngl", "99",
              "-c", "32768", "-ctk",   "q8_0",      "--jinja", "--reasoning",         "off",  "-lv",
              "4",  "-t",    "6",      "-fa",       "off",     "--api-key-file",      key},
         true},
        {"no cache type", std::nullopt, false, plain_cpu(), "",
         Args{"-m", m, "--host", "127.0.0.1", "--port", std::to_string(port_), "-ngl", "99", "-c", "32768",
              "--jinja", "--reasoning", "off", "-lv", "4", "--api-key-file", key}},
    };
    // Each case is checked twice: once as pure argument building, then as a real launch whose
    // command line must be the same list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recipes::Recipe r = recipe(c.kv);
        if (c.config && c.config->context) r.context = *c.config->context;
        if (c.config && c.config->kv_cache) r.kv_cache = *c.config->kv_cache;
        // "No cache type" passes an empty kv, and the expected list then omits both -ctk and -ctv.
        const auto built = engine::server_arguments(r, c.config, model_, port_, c.cpu_only, c.cpu, key);
        EXPECT_EQ(built.args, c.expected);
        EXPECT_EQ(built.notes.size(), c.noted ? 1u : 0u);

        // Feeds the same topology and config to the launch path. The lookup ignores the model name
        // and captures c by reference, which holds because the launch finishes within this
        // iteration.
        context_.topology = c.cpu;
        context_.model_config = [&](std::string_view) { return c.config; };
        // Launches from a fresh recipe(c.kv) rather than r, so the config overrides must be
        // applied by the launch itself.
        auto process = launch(recipe(c.kv), c.cpu_only);
        ASSERT_TRUE(process) << process.error();
        // command_line_of reads the running child's actual arguments. The second-to-last one must
        // be --api-key-file, and the last one, a generated path, is swapped for key.
        Args got = command_line_of((*process)->child.pid());
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[got.size() - 2], "--api-key-file");
        got.back() = key;
        EXPECT_EQ(got, c.expected);
        // log_tail reads up to 4000 lines. When the V cache fell back, the note must be the very
        // first line of the log.
        const auto lines = engine::log_tail(*(*process)->log, 4000);
        EXPECT_EQ(lines.front().starts_with("KV-кэш q8_0 для V требует flash attention"), c.noted);
        EXPECT_TRUE(holds_line(lines, "готовность подтверждена запросом, статус 200 OK"));
        EXPECT_EQ((*process)->recipe.context, r.context);
        EXPECT_EQ((*process)->recipe.kv_cache, r.kv_cache);
    }
}

// The readiness request carries the key; without it the server answers
// nothing but /health; the key file is gone once the server is.
TEST_F(SidecarTest, EveryRequestNeedsTheServersKey) {
    // The fake writes each request it receives to this file as one JSON line, which requests_in
    // reads back.
    const fs::path requests = dir_ / "requests.jsonl";
    ScopedEnv request_log("FAKE_LLAMA_REQUEST_LOG", requests.string());
    auto process = launch(recipe());
    ASSERT_TRUE(process) << process.error();
    const std::string key = (*process)->api_key();
    // The key is expected to be 64 characters long.
    EXPECT_EQ(key.size(), 64u);
    const Args args = command_line_of((*process)->child.pid());
    // No argument may even contain the key; it reaches the server only through the file.
    for (const auto& a : args) EXPECT_EQ(a.find(key), std::string::npos) << "the key is on the command line";
    // The key file is the last argument. It must hold exactly the key and allow only owner read
    // and write, that is mode 0600.
    const fs::path key_file = args.back();
    EXPECT_EQ(read_file(key_file), key);
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // During the launch exactly one request is made: the readiness chat completion, which carries
    // the key as a Bearer token.
    const auto seen = requests_in(requests);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(seen[0]["authorization"], "Bearer " + key);

    httplib::Client client("127.0.0.1", (*process)->port);
    // /health answers without a key, while model listing and completions get 401 until the header
    // from authorization() is added.
    EXPECT_EQ(client.Get("/health")->status, 200);
    EXPECT_EQ(client.Get("/v1/models")->status, 401);
    EXPECT_EQ(
        client.Post("/v1/chat/completions", R"({"messages":[],"max_tokens":1})", "application/json")->status,
        401);
    const auto [name, value] = (*process)->authorization();
    EXPECT_EQ(client.Get("/v1/models", httplib::Headers{{name, value}})->status, 200);

    // Destroying the process object must remove the key file's whole folder and release the port.
    process->reset();
    EXPECT_FALSE(fs::exists(key_file.parent_path()));
    EXPECT_TRUE(port_free(port_));
}

// Failures of the launch, each ending the server it started. A server that
// ends during the wait is noticed at once, not at the time limit.
TEST_F(SidecarTest, FailuresReportWhatTheServerDid) {
    // Each case overrides this with its own limit. Only "never loaded" relies on its short 700ms
    // limit; the other two have 30s and must fail well before it.
    context_.limits.load_wait = 30s;
    struct Case {
        const char* what;
        // Environment variables that steer the fake's behaviour for one case.
        std::vector<std::pair<const char*, const char*>> knobs;
        std::chrono::milliseconds load_wait;
        std::string starts;
        std::string contains;
    } cases[] = {
        {"never loaded",
         {{"FAKE_LLAMA_NEVER_LOADED", "1"}},
         700ms,
         "сервер не сообщил «model loaded» за 700ms. Последние строки лога:\n",
         "load_model: loading model"},
        {"exits while loading",
         {{"FAKE_LLAMA_EXIT_AT", "loading"}, {"FAKE_LLAMA_EXIT_CODE", "3"}},
         30s,
         "сервер завершился, не дождавшись «model loaded» (код 3). Последние строки лога:\n",
         "load_model: loading model"},
        {"503 on the readiness request",
         {{"FAKE_LLAMA_ALWAYS_503", "1"}},
         30s,
         "сервер принял соединение, но не ответил на запрос: 503 Service Unavailable",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held through unique_ptr so that each ScopedEnv stays in place as the vector grows. They
        // are all restored when the iteration ends.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.knobs) env.push_back(std::make_unique<ScopedEnv>(name, value));
        context_.limits.load_wait = c.load_wait;
        const auto started = Clock::now();
        auto process = launch(recipe());
        ASSERT_FALSE(process);
        // Under 10s even with a 30s limit: an exit during loading and a 503 answer must both end
        // the wait at once.
        EXPECT_LT(Clock::now() - started, 10s);
        EXPECT_TRUE(process.error().starts_with(c.starts)) << process.error();
        EXPECT_NE(process.error().find(c.contains), std::string::npos) << process.error();
        // A failed launch must leave neither its port held nor any fake server process behind.
        EXPECT_TRUE(port_free(port_));
        EXPECT_EQ(children_named("fake_llama_server"), std::vector<pid_t>{});
    }

    // A file that is not a model: the server's own load error, at once.
    const fs::path notes = dir_ / "notes.gguf";
    // Content that is not a model, so the fake fails on load, exits with code 1 and logs its own
    // load error, which must appear in the message.
    write_file(notes, "these are notes, not a model");
    recipes::Recipe r = recipe();
    r.file = "notes.gguf";
    const auto started = Clock::now();
    auto process = engine::spawn_llama_server(plan_, r, notes, port_, false, context_);
    ASSERT_FALSE(process);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_TRUE(process.error().starts_with("сервер завершился, не дождавшись «model loaded» (код 1)"))
        << process.error();
    EXPECT_NE(process.error().find("exiting due to model loading error"), std::string::npos)
        << process.error();
}

TEST_F(SidecarTest, PreconditionsFailBeforeAnythingStarts) {
    struct Case {
        const char* what;
        std::string guard;
        // custom_gb is used only by the "custom" guard: 8.0 GB becomes an 8192 MB limit, so 8193
        // MB fails. Under "strict" the limit is 19660 MB: a model of exactly 19660 passes and
        // 19661 fails.
        float custom_gb;
        // The recipe's context is 32768, so a floor of 65536 fails before any size check runs,
        // while 16384 lets the size guard decide.
        std::uint32_t min_context;
        std::uint64_t model_mib;
        std::string error;  // empty: the start passes the checks
    } cases[] = {
        {"context below the floor", "balanced", 8.0f, 65536, 0,
         "контекст модели 32768 меньше минимума 65536. Откройте «Модели по умолчанию» или уменьшите минимум"},
        {"strict limit reached exactly", "strict", 8.0f, 16384, 19660, ""},
        {"strict limit passed", "strict", 8.0f, 16384, 19661,
         "модель занимает 19661 МБ, а лимит загрузки — 19660 МБ (режим strict). Измените «Модели по "
         "умолчанию», "
         "выберите квант поменьше или разрешите загрузку вручную"},
        {"custom limit", "custom", 8.0f, 16384, 8193,
         "модель занимает 8193 МБ, а лимит загрузки — 8192 МБ (режим custom). Измените «Модели по "
         "умолчанию», "
         "выберите квант поменьше или разрешите загрузку вручную"},
        {"no limit", "off", 8.0f, 16384, 40000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        context_.defaults.guard = c.guard;
        context_.defaults.custom_limit_gb = c.custom_gb;
        context_.defaults.min_context = c.min_context;
        // A sparse file of that size: the guard reads the size only.
        const fs::path big = dir_ / "big.gguf";
        write_gguf(big);
        // The size is model_mib × 1048576 bytes but never less than 24 bytes, so the zero-size
        // case keeps a 24-byte file.
        fs::resize_file(big, std::max<std::uint64_t>(c.model_mib * 1048576, 24));
        recipes::Recipe r = recipe();
        r.file = "big.gguf";
        auto process = engine::spawn_llama_server(plan_, r, big, port_, false, context_);
        // An empty error means the launch must succeed; otherwise the message must match word for
        // word.
        if (c.error.empty()) {
            EXPECT_TRUE(process) << process.error();
        } else {
            ASSERT_FALSE(process);
            EXPECT_EQ(process.error(), c.error);
        }
    }

    // A missing model file is reported with its name and the models folder searched.
    auto missing_model =
        engine::spawn_llama_server(plan_, recipe(), dir_ / "gone.gguf", port_, false, context_);
    ASSERT_FALSE(missing_model);
    EXPECT_EQ(missing_model.error(), "не найден файл модели gone.gguf\n  папка моделей: " + dir_.string());

    // An executable path that does not exist: the error lists each searched folder, then the
    // expected file.
    context_.searched = {"/opt/a", "/opt/b"};
    plan_.executable = dir_ / "llama" / "llama-server";
    auto missing_server = launch(recipe());
    ASSERT_FALSE(missing_server);
    EXPECT_EQ(missing_server.error(), "не найден llama-server\n  искали: /opt/a, /opt/b\n  ожидался файл: " +
                                          plan_.executable.string() +
                                          "\n  ставится вместе с приложением, скачивается автоматически");
}

// A port someone else listens on: the server gets another and says which.
TEST_F(SidecarTest, BusyPortGivesAnotherPort) {
    // Holds the port by binding and listening on loopback for the whole test, so the server cannot
    // take it.
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);

    auto process = launch(recipe());
    ASSERT_TRUE(process) << process.error();
    EXPECT_NE((*process)->port, port_);
    const Args args = command_line_of((*process)->child.pid());
    EXPECT_EQ(args[5], std::to_string((*process)->port));
}

// A logout during the wait: the launch gives up and ends its server.
TEST_F(SidecarTest, StopTokenEndsTheWait) {
    // The fake never reports loading, so only the stop request can end a wait that would otherwise
    // run up to 60s.
    ScopedEnv never("FAKE_LLAMA_NEVER_LOADED", "1");
    context_.limits.load_wait = 60s;
    std::stop_source stop;
    context_.stop = stop.get_token();
    // Requests the stop after 300ms, once the launch is already waiting. The launch must then
    // return within 5s with the stop message and free its port.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto started = Clock::now();
    auto process = launch(recipe());
    stopper.join();
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error(), "запуск модели остановлен");
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(port_free(port_));
}

// A Vulkan build lists its devices; the one matching the profile's GPU is
// passed on, and the fake accepts it as the real build would. The release
// archive keeps the server and its libraries in a folder of their own.
TEST_F(SidecarTest, DeviceOfAVulkanBuild) {
    // Lays out a build as a release archive would: an outer folder holding a llama-b1 subfolder
    // with the server link and an empty Vulkan library file.
    const fs::path build = dir_ / "vulkan";
    const fs::path inner = build / "llama-b1";
    fs::create_directories(inner);
    fs::create_symlink(fake_llama_path(), inner / "llama-server");
    write_file(inner / "libggml-vulkan.so", "");
    engine::RuntimeEntry row;
    row.id = "llama.cpp-vulkan-b1";
    row.name = "llama.cpp Vulkan (b1)";
    row.backend = "vulkan";
    row.path = build;
    row.executable = inner / "llama-server";
    plan_ = engine::launch_plan_for(row);
    // The library search path lists the inner folder first, then the outer one.
    EXPECT_EQ(plan_.library_dirs, (std::vector<fs::path>{inner, build}));
    // The fake reports these two devices. The profile GPU name matches Vulkan1, so "--device
    // Vulkan1" must end the command line.
    ScopedEnv devices("FAKE_LLAMA_DEVICES",
                      "Vulkan0=Intel(R) UHD Graphics 770;Vulkan1=NVIDIA GeForce RTX 4070");
    context_.gpu_name = "NVIDIA GeForce RTX 4070";
    auto process = launch(recipe());
    ASSERT_TRUE(process) << process.error();
    const Args args = command_line_of((*process)->child.pid());
    EXPECT_EQ(Args(args.end() - 2, args.end()), (Args{"--device", "Vulkan1"}));
    EXPECT_EQ((*process)->offload.gpu_layers, 3u);
    process->reset();

    // A CPU-only launch passes no --device at all.
    auto cpu = launch(recipe(), /*cpu_only=*/true);
    ASSERT_TRUE(cpu) << cpu.error();
    const Args cpu_args = command_line_of((*cpu)->child.pid());
    EXPECT_EQ(std::find(cpu_args.begin(), cpu_args.end(), "--device"), cpu_args.end());
}

// The profile's GPU name is matched case-insensitively, as the Intel line shows. With no name,
// Vulkan1 is chosen over the integrated Vulkan0, and an integrated-only list or "(none)" gives
// nullopt. A CUDA line with the partial name "nvidia" gives nullopt, while a ROCm line with no
// name is chosen; both lines end in \r\n.
TEST(ChooseDevice, ProfileGpuFirstThenADiscreteOne) {
    const std::string both =
        "Available devices:\n"
        "  Vulkan0: Intel(R) UHD Graphics 770 (8192 MiB, 7680 MiB free)\n"
        "  Vulkan1: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)\n";
    const std::string integrated_only =
        "Available devices:\n  Vulkan0: Intel(R) UHD Graphics 770 (8192 MiB, 1 MiB free)\n";
    EXPECT_EQ(engine::choose_device(both, "NVIDIA GeForce RTX 4070"), "Vulkan1");
    EXPECT_EQ(engine::choose_device(both, ""), "Vulkan1");
    EXPECT_EQ(engine::choose_device(both, "intel(r) uhd graphics 770"), "Vulkan0");
    EXPECT_EQ(engine::choose_device(integrated_only, ""), std::nullopt);
    EXPECT_EQ(engine::choose_device("Available devices:\n  (none)\n", "x"), std::nullopt);
    EXPECT_EQ(engine::choose_device("  CUDA0: NVIDIA GeForce RTX 4070 (1 MiB, 1 MiB free)\r\n", "nvidia"),
              std::nullopt);
    EXPECT_EQ(engine::choose_device("  ROCm0: AMD Radeon RX 7900 XTX (1 MiB, 1 MiB free)\r\n", ""), "ROCm0");
}

}  // namespace
}  // namespace kelno::test
