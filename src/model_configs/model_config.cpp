/*
 * Stores per-account, per-model launch settings in a JSON file, validates saves, and falls back to
 * three built-in records. A read loads the whole file through config_file_record; model_config_for
 * takes the first stored match, else a built-in record. Save and reset hold write_mu, confirm the
 * account is still current, reload the list, edit it, and rewrite the whole file with
 * profile::replace_file. model_config_record and write_model_config list the same sixteen keys in
 * the same order, so the file, the arguments and the answers share one form.
 */
#include "model_configs/model_config.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/account_scope.hpp"
#include "core/paths.hpp"
#include "foundation/utf8.hpp"
#include "profile/store.hpp"

namespace kelno::model_configs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "model-configs.json";
// The limit is counted in Unicode scalar values, not bytes: "ж" is two bytes but counts as one.
constexpr std::size_t kMaxSystemPrompt = 20000;
constexpr std::uint32_t kMaxContext = 4194304;
constexpr std::uint32_t kMaxAnswerTokens = 65536;

// The names are compared exactly, so "F16" or "Q8_0" are refused.
constexpr std::array<std::string_view, 7> kCacheTypes = {"f16",  "bf16", "q8_0", "q5_0",
                                                         "q5_1", "q4_0", "q4_1"};
// The cache types llama-server stores quantized: its V cache of these
// needs flash attention, and it refuses to load the model without it.
constexpr std::array<std::string_view, 5> kQuantizedCacheTypes = {"q8_0", "q5_0", "q5_1", "q4_0", "q4_1"};

// A file without "configs" reads as an empty list.
struct ConfigFile {
    std::vector<ModelConfig> configs;
};

const json::Record<ConfigFile>& config_file_record() {
    static const auto r = json::record<ConfigFile>(
        "ModelConfigs", {
                            json::field("configs", &ConfigFile::configs, json::list(model_config_record()),
                                        json::or_default(std::vector<ModelConfig>{})),
                        });
    return r;
}

fs::path file_of(const UserPaths& paths) { return paths.profile_dir / std::string(kFileName); }

bool outside(std::optional<std::uint32_t> v, std::uint32_t lo, std::uint32_t hi) {
    // An absent value always passes, and both bounds are inclusive: a context of 256 passes, 255
    // fails.
    return v && (*v < lo || *v > hi);
}

// Written as the negation of an in-range test so that NaN counts as outside: NaN >= lo is false,
// so the result is true.
bool outside(std::optional<float> v, float lo, float hi) { return v && !(*v >= lo && *v <= hi); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::ranges::find(list, s) != list.end();
}

// The first failed check of the save, in the order the page explains them.
Status check(const ModelConfig& c) {
    if (c.name.empty()) return fail("не указано имя модели");
    if (utf8::scalar_count(c.system_prompt) > kMaxSystemPrompt)
        return fail("системный промпт длиннее " + std::to_string(kMaxSystemPrompt) + " символов");
    if (outside(c.context, 256, kMaxContext))
        return fail("контекст " + std::to_string(*c.context) + " вне диапазона 256…" +
                    std::to_string(kMaxContext));
    if (outside(c.gpu_layers, 0, 999)) return fail("слоёв на GPU не может быть больше 999");
    if (outside(c.threads, 1, 256)) return fail("потоков CPU должно быть 1…256");
    if (outside(c.batch_threads, 1, 256)) return fail("потоков batch должно быть 1…256");
    if (outside(c.n_cpu_moe, 0, 1024)) return fail("слоёв MoE на CPU не может быть больше 1024");
    if (outside(c.batch, 32, 8192)) return fail("batch должен быть 32…8192");
    if (outside(c.ubatch, 8, 8192)) return fail("ubatch должен быть 8…8192");
    // This applies only when both are set: ubatch 512 with batch 256 fails, while ubatch 512 with
    // no batch passes.
    if (c.ubatch && c.batch && *c.ubatch > *c.batch) return fail("ubatch не может быть больше batch");
    if (outside(c.temperature, 0.0f, 2.0f)) return fail("temperature вне 0…2");
    if (outside(c.top_k, 1, 200)) return fail("top_k вне 1…200");
    if (outside(c.top_p, 0.0f, 1.0f)) return fail("top_p вне 0…1");
    if (outside(c.repeat_penalty, 1.0f, 2.0f)) return fail("repeat_penalty вне 1…2");
    if (outside(c.max_tokens, 1, kMaxAnswerTokens))
        return fail("ответ должен быть 1…" + std::to_string(kMaxAnswerTokens) + " токенов");
    if (c.kv_cache && !one_of(kCacheTypes, *c.kv_cache))
        return fail("неизвестный тип KV-кэша: " + *c.kv_cache);
    // Comparing the optional to false is true only when flash attention is set and off. q8_0 with
    // flashAttn absent passes, q8_0 with false fails, and f16 with false passes.
    if (c.kv_cache && c.flash_attn == false && one_of(kQuantizedCacheTypes, *c.kv_cache))
        return fail("KV-кэш " + *c.kv_cache +
                    " работает только с flash attention: включите его или выберите f16 или bf16");
    return {};
}

// Sorting by std::string gives byte order, and the stable sort keeps records with equal names in
// their previous order.
void sort_by_name(std::vector<ModelConfig>& list) { std::ranges::stable_sort(list, {}, &ModelConfig::name); }

}  // namespace

const json::Record<ModelConfig>& model_config_record() {
    static const auto r = json::record<ModelConfig>(
        "ModelConfig", {
                           json::field("name", &ModelConfig::name, json::required()),
                           json::field("systemPrompt", &ModelConfig::system_prompt, json::or_default("")),
                           json::field("context", &ModelConfig::context, json::none_if_absent()),
                           json::field("gpuLayers", &ModelConfig::gpu_layers, json::none_if_absent()),
                           json::field("threads", &ModelConfig::threads, json::none_if_absent()),
                           json::field("batchThreads", &ModelConfig::batch_threads, json::none_if_absent()),
                           json::field("nCpuMoe", &ModelConfig::n_cpu_moe, json::none_if_absent()),
                           json::field("batch", &ModelConfig::batch, json::none_if_absent()),
                           json::field("ubatch", &ModelConfig::ubatch, json::none_if_absent()),
                           json::field("temperature", &ModelConfig::temperature, json::none_if_absent()),
                           json::field("topK", &ModelConfig::top_k, json::none_if_absent()),
                           json::field("topP", &ModelConfig::top_p, json::none_if_absent()),
                           json::field("repeatPenalty", &ModelConfig::repeat_penalty, json::none_if_absent()),
                           json::field("maxTokens", &ModelConfig::max_tokens, json::none_if_absent()),
                           json::field("flashAttn", &ModelConfig::flash_attn, json::none_if_absent()),
                           json::field("kvCache", &ModelConfig::kv_cache, json::none_if_absent()),
                       });
    return r;
}

void write_model_config(json::Writer& w, const ModelConfig& c) {
    w.begin_object();
    w.member("name", c.name);
    w.member("systemPrompt", c.system_prompt);
    w.member("context", c.context);
    w.member("gpuLayers", c.gpu_layers);
    w.member("threads", c.threads);
    w.member("batchThreads", c.batch_threads);
    w.member("nCpuMoe", c.n_cpu_moe);
    w.member("batch", c.batch);
    w.member("ubatch", c.ubatch);
    w.member("temperature", c.temperature);
    w.member("topK", c.top_k);
    w.member("topP", c.top_p);
    w.member("repeatPenalty", c.repeat_penalty);
    w.member("maxTokens", c.max_tokens);
    w.member("flashAttn", c.flash_attn);
    w.member("kvCache", c.kv_cache);
    w.end_object();
}

std::string model_config_json(const ModelConfig& c) {
    json::Writer w;
    write_model_config(w, c);
    return w.take();
}

std::string serialize_model_configs(const std::vector<ModelConfig>& configs) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("configs");
    w.begin_array();
    for (const auto& c : configs) write_model_config(w, c);
    w.end_array();
    w.end_object();
    return w.take();
}

ModelConfig bare_model_config(std::string name) {
    ModelConfig c;
    c.name = std::move(name);
    return c;
}

// Each built-in sets flash attention on together with q8_0, so every built-in passes the
// quantized-cache check. Every field not set here stays absent.
std::optional<ModelConfig> builtin_model_config(std::string_view name) {
    struct Builtin {
        std::string_view name;
        std::uint32_t context;
        std::uint32_t n_cpu_moe;
        float temperature;
        std::uint32_t top_k;
        float top_p;
        float repeat_penalty;
    };
    static constexpr Builtin kBuiltins[] = {
        {"Qwen3.6-35B-A3B-UD-Q4_K_M.gguf", 32768, 17, 0.7f, 20, 0.8f, 1.05f},
        {"Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf", 32768, 20, 0.7f, 20, 0.8f, 1.05f},
        {"gemma-4-26B-A4B-it-UD-IQ4_XS.gguf", 16384, 0, 1.0f, 64, 0.95f, 1.0f},
    };
    for (const auto& b : kBuiltins) {
        // The name must match byte for byte, so no trimming or case folding is applied.
        if (b.name != name) continue;
        ModelConfig c = bare_model_config(std::string(name));
        c.context = b.context;
        c.n_cpu_moe = b.n_cpu_moe;
        c.temperature = b.temperature;
        c.top_k = b.top_k;
        c.top_p = b.top_p;
        c.repeat_penalty = b.repeat_penalty;
        c.flash_attn = true;
        c.kv_cache = "q8_0";
        return c;
    }
    return std::nullopt;
}

std::vector<ModelConfig> load_model_configs(const UserPaths& paths) {
    std::ifstream in(file_of(paths), std::ios::binary);
    // A missing or unopenable file gives an empty list.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    auto file = json::read_text(text.str(), config_file_record());
    // A read or parse failure also gives an empty list, so a save that follows starts from an
    // empty list too.
    if (!file) return {};
    return std::move(file->configs);
}

std::optional<ModelConfig> model_config_for(const AccountScope& scope, std::string_view name) {
    for (auto& c : load_model_configs(scope.paths())) {
        // The first match is moved out of the temporary list, and later records with the same name
        // are never looked at.
        if (c.name == name) return std::move(c);
    }
    return builtin_model_config(name);
}

Status save_model_configs(const AccountScope& scope, const std::vector<ModelConfig>& configs) {
    const fs::path path = file_of(scope.paths());
    std::error_code ec;
    // The profile folder is made if missing. Its error is returned as the system's text before any
    // write.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return profile::replace_file(path, serialize_model_configs(configs));
}

Result<ModelConfig> save_model_config(ModelConfigState& state, const AccountScope& scope,
                                      ModelConfig config) {
    // The name is trimmed before checking, so "  " becomes empty and fails the name check, and the
    // trimmed name is what gets stored. reset_model_config uses its name as passed.
    config.name = std::string(utf8::trim(config.name));
    // The checks run before the lock is taken, so invalid input never waits on another write.
    KELNO_TRY(check(config));

    std::lock_guard lock(state.write_mu);
    // A save that arrives after its account signed out must not write into
    // that account's folder.
    if (!scope.still_current()) return fail("требуется вход в Kelno");
    // The list is reloaded under the lock, so a save that finished just before is included.
    auto list = load_model_configs(scope.paths());
    // Every record with this name is removed before one is added, so duplicates left in the file
    // collapse into one.
    std::erase_if(list, [&](const ModelConfig& c) { return c.name == config.name; });
    list.push_back(config);
    sort_by_name(list);
    KELNO_TRY(save_model_configs(scope, list));
    return config;
}

Result<ModelConfig> reset_model_config(ModelConfigState& state, const AccountScope& scope,
                                       std::string_view name) {
    {
        std::lock_guard lock(state.write_mu);
        if (!scope.still_current()) return fail("требуется вход в Kelno");
        auto list = load_model_configs(scope.paths());
        std::erase_if(list, [&](const ModelConfig& c) { return c.name == name; });
        // The file is written even when nothing was removed, so a missing file comes into being as
        // an empty list.
        KELNO_TRY(save_model_configs(scope, list));
    }
    if (auto builtin = builtin_model_config(name)) return std::move(*builtin);
    return bare_model_config(std::string(name));
}

}  // namespace kelno::model_configs
