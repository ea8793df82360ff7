/*
 * Measures how fast one model file generates. probe_model_blocking starts a separate llama.cpp
 * server on SidecarState::probe_port, and measure sends request_body once. answer_speed then turns
 * the reply into tokens per second. The result is a ProbeResult built from measured_recipe, and
 * the probe server, owned by a unique_ptr, is ended before any result or error is returned.
 * model_probe wraps this for the command: it refuses while the chat sidecar runs, starts an
 * account task, stores the recipe with record_measured_recipe and answers with JSON.
 */
#include "engine/model_probe.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <system_error>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"
#include "core/paths.hpp"
#include "engine/fallback.hpp"
#include "engine/model_start.hpp"
#include "engine/sidecar.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/json.hpp"
#include "foundation/thread_check.hpp"
#include "foundation/utf8.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

// Every probe sends this same question with temperature 0 and at most kMaxTokens, so runs on
// different files ask the same thing.
constexpr std::string_view kQuestion = "Перечисли числа от 1 до 24 через запятую, без пояснений.";
constexpr std::uint32_t kMaxTokens = 64;
constexpr std::chrono::seconds kRequestLimit{180};
// Limit, in characters, on the non-2xx body quoted in the error.
constexpr std::size_t kBodyChars = 300;

// stream is false, so the whole answer, with its timings or usage, arrives as one JSON body.
std::string request_body() {
    json::Writer w;
    w.begin_object();
    w.key("messages").begin_array();
    w.begin_object().member("role", "user").member("content", kQuestion).end_object();
    w.end_array();
    w.member("max_tokens", kMaxTokens);
    w.member("temperature", 0.0);
    w.member("stream", false);
    w.end_object();
    return w.take();
}

// The first `n` characters of `text` (invalid UTF-8 shown as U+FFFD).
std::string first_chars(std::string_view text, std::size_t n) {
    const std::string clean = utf8::lossy(text);
    std::size_t at = 0;
    // Counts code points, not bytes: each step moves by the sequence length at `at`, so a two-byte
    // Cyrillic letter counts once and the cut never splits a sequence.
    for (std::size_t count = 0; at < clean.size() && count < n; ++count) {
        bool valid = true;
        at += utf8::sequence_length(clean, at, valid);
    }
    return clean.substr(0, at);
}

// The recipe a measurement is stored as; KV cache, context and full-GPU flag
// come from the tier's first recipe whatever file is probed.
recipes::Recipe measured_recipe(std::string_view name, std::span<const recipes::Recipe> tier_recipes) {
    recipes::Recipe r;
    r.name = std::string(name) + " (автоподбор)";
    r.file = std::string(name);
    // With no recipes for the tier, the defaults are q8_0, a context of 16384 and no full-GPU
    // flag.
    r.kv_cache = tier_recipes.empty() ? "q8_0" : tier_recipes.front().kv_cache;
    r.context = tier_recipes.empty() ? 16384 : tier_recipes.front().context;
    r.full_gpu = !tier_recipes.empty() && tier_recipes.front().full_gpu;
    // Only the speed was measured, so the recipe stays unverified.
    r.verified = false;
    r.note = std::string(kProbeNote);
    return r;
}

// The speed of a parsed answer: the server's own figure when it is a
// positive number, else completion tokens over the elapsed time.
Result<float> answer_speed(const json::Node& body, double elapsed_s) {
    // Example: a predicted_per_second of 42.5 returns 42.5; zero, a negative value or a string
    // falls through to usage.
    if (const json::Node* timings = body.find("timings"); timings && timings->kind == json::Kind::Object) {
        if (const json::Node* pps = timings->find("predicted_per_second")) {
            double v = 0;
            bool number = true;
            switch (pps->kind) {
                case json::Kind::Unsigned: v = static_cast<double>(pps->uint); break;
                case json::Kind::Signed: v = static_cast<double>(pps->sint); break;
                case json::Kind::Float: v = pps->real; break;
                default: number = false;
            }
            if (number && static_cast<float>(v) > 0.0f) return static_cast<float>(v);
        }
    }
    std::uint64_t tokens = 0;
    if (const json::Node* usage = body.find("usage"); usage && usage->kind == json::Kind::Object) {
        // Only an unsigned completion_tokens counts; any other kind leaves tokens at 0.
        if (const json::Node* ct = usage->find("completion_tokens"); ct && ct->kind == json::Kind::Unsigned)
            tokens = ct->uint;
    }
    // Example: 64 tokens in 3.2 s gives 20 tok/s. The time here covers the whole exchange, not
    // only generation.
    if (tokens > 0) return static_cast<float>(static_cast<double>(tokens) / elapsed_s);
    return fail("модель не сообщила ни токенов, ни времени");
}

// Steps after the start; the server is ended by the caller in every outcome.
Result<float> measure(const SidecarProcess& server) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/chat/completions";
    // The clock starts before the client is built and stops after parsing, so elapsed covers
    // setup, transfer and parse too.
    const auto started = std::chrono::steady_clock::now();
    net::ClientOptions options;
    options.direct = true;  // this machine's own server, never through a proxy
    options.total_timeout = kRequestLimit;
    auto client = net::HttpClient::build(options);
    if (!client) return fail("не удалось создать HTTP-клиент: " + client.error());
    // The probe server's own authorization header, not the chat server's.
    const auto [auth_name, auth_value] = server.authorization();
    auto response =
        client->post(url, {{"Content-Type", "application/json"}, {auth_name, auth_value}}, request_body());
    if (!response) return fail("запрос к модели не ушёл: " + response.error());
    if (response->head.status < 200 || response->head.status > 299) {
        return fail("модель ответила " + net::status_text(response->head.status) + ": " +
                    first_chars(response->body, kBodyChars));
    }
    auto body = json::parse(response->body);
    if (!body) return fail("ответ модели не разобран: " + body.error());
    const double elapsed =
        std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.001);
    return answer_speed(*body, elapsed);
}

}  // namespace

Result<ProbeResult> probe_model_blocking(AppContext& app, AccountTask& task, std::string_view name,
                                         profile::Tier tier) {
    KELNO_CHECK_NOT_GUI();
    AccountScope& scope = *task.scope();
    // The catalogue loads before the name is checked, so a catalogue error is reported first.
    KELNO_ASSIGN_OR_RETURN(const recipes::Catalog catalog, recipes::load_recipe_catalog());
    if (!is_bare_file_name(name)) return fail("недопустимое имя файла модели: " + std::string(name));
    const fs::path model = models_dir() / std::string(name);
    std::error_code ec;
    if (!fs::is_regular_file(model, ec)) return fail("модель не найдена: " + model.string());

    // The tier's recipes fix KV cache and context before the start; the speed is filled in only
    // after a successful measure.
    ProbeResult result{measured_recipe(name, catalog.recipes_for_tier(tier)), 0.0f};

    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    const profile::Profile profile = profile::current_profile(app.state<profile::ProfileState>(), scope);
    SidecarState& sidecar = app.state<SidecarState>();
    ServerLimits limits;
    std::uint16_t port = 0;
    {
        // Limits and port are read together under sidecar.mu, which is released before the long
        // start.
        std::lock_guard lock(sidecar.mu);
        limits = sidecar.limits;
        port = sidecar.probe_port;
    }
    const LaunchContext context = launch_context(scope, s, profile, limits, task.stop_token());
    KELNO_ASSIGN_OR_RETURN(std::unique_ptr<SidecarProcess> server,
                           start_sidecar_with_fallback(app, scope, result.recipe, model, port, context));
    Result<float> speed = measure(*server);
    server.reset();  // ends the probe server and waits for it, whatever the outcome
    // A measure error is returned only after the server is gone.
    if (!speed) return fail(std::move(speed.error()));
    result.tok_s = *speed;
    result.recipe.tok_s = *speed;
    return result;
}

CommandResult model_probe(AppContext& app, std::string_view name) {
    KELNO_ASSIGN_OR_RETURN(AccountHandle account, account_of(app));
    if (is_running(app.state<SidecarState>()))
        return fail("остановите запущенную модель: проверка поднимает свою копию");
    const profile::Profile profile = profile::current_profile(app.state<profile::ProfileState>(), *account);
    // This one tier picks the recipes that measured_recipe copies and names the section
    // record_measured_recipe stores into.
    const profile::Tier tier = profile::effective_tier(profile);
    AccountTask task = account->start_task();
    KELNO_ASSIGN_OR_RETURN(const ProbeResult probe, probe_model_blocking(app, task, name, tier));
    // The recipe is stored only after a successful probe; a store error fails the command even
    // though the measurement worked.
    KELNO_TRY(recipes::record_measured_recipe(app_data_root(), profile::tier_name(tier), probe.recipe));

    json::Writer w;
    w.begin_object();
    // The answer repeats the stored recipe's context, KV cache and name next to the speed.
    w.member("tokS", probe.tok_s);
    w.member("context", probe.recipe.context);
    w.member("kvCache", probe.recipe.kv_cache);
    w.member("recipe", probe.recipe.name);
    w.end_object();
    return w.take();
}

namespace {

void invoke_model_probe(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(name, args->get<std::string>("name"));
    answer(inv, model_probe(app, *name));
}

constexpr std::array kEntries{
    NamedEntry{"model_probe", &invoke_model_probe},
};

}  // namespace

std::span<const NamedEntry> model_probe_command_entries() { return kEntries; }

}  // namespace kelno::engine
