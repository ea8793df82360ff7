#pragma once
// Per-model launch settings: context, GPU layers, threads, MoE layers kept
// on the CPU, batch sizes, flash attention, KV-cache type, sampling values,
// an answer-length limit and a system prompt, keyed by the model's file name
// in the models folder (compared byte for byte).
//
// Each account keeps its own list in model-configs.json in its profile
// folder. Three model files have built-in settings that apply while nothing
// is stored for them; a stored record replaces the built-in one whole.
// Nothing is held in memory: every call reads the file anew.
//
// The JSON form (file, command arguments and answers) has exactly these
// sixteen keys in this order, an absent value written as null:
//   name, systemPrompt, context, gpuLayers, threads, batchThreads, nCpuMoe,
//   batch, ubatch, temperature, topK, topP, repeatPenalty, maxTokens,
//   flashAttn, kvCache
// Reading: "name" is required and may not be null, a missing "systemPrompt"
// is empty (null refused), every other key may be missing or null; integers
// must fit 32 unsigned bits; floats are kept at 32 bits and written in the
// shortest form that reads back to the same value (0.7, not 0.699999988).
//
// The file: {"configs": [...]}, pretty-printed with two spaces, sorted by
// name in byte order, one record per name. A file that is missing or fails
// to read anywhere reads as an empty list.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace kelno {
class AccountScope;
struct UserPaths;
}  // namespace kelno

namespace kelno::json {
class Writer;
}  // namespace kelno::json

namespace kelno::model_configs {

struct ModelConfig {
    std::string name;
    std::string system_prompt;  // blank: none
    std::optional<std::uint32_t> context;
    std::optional<std::uint32_t> gpu_layers;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint32_t> batch_threads;
    std::optional<std::uint32_t> n_cpu_moe;  // 0: none on the CPU
    std::optional<std::uint32_t> batch;
    std::optional<std::uint32_t> ubatch;
    std::optional<float> temperature;
    std::optional<std::uint32_t> top_k;
    std::optional<float> top_p;
    std::optional<float> repeat_penalty;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> flash_attn;
    std::optional<std::string> kv_cache;

    bool operator==(const ModelConfig&) const = default;
};

// The process-wide lock of the settings writes: every save and reset holds
// it from before it reads the list until the new file is in place, so no
// write loses another's change. Readers take no lock (the file is replaced
// by a rename). Owned by the application.
struct ModelConfigState {
    std::mutex write_mu;
};

const json::Record<ModelConfig>& model_config_record();

// The sixteen members of `c` in their order.
void write_model_config(json::Writer& w, const ModelConfig& c);

// The compact JSON object of `c`: the commands' answer.
std::string model_config_json(const ModelConfig& c);

// The file's text for `configs` (as given: sorting is the caller's).
std::string serialize_model_configs(const std::vector<ModelConfig>& configs);

// The record with only the name: empty prompt, every other value absent.
ModelConfig bare_model_config(std::string name);

// The built-in settings of "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf",
// "Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf" and
// "gemma-4-26B-A4B-it-UD-IQ4_XS.gguf" (exact names); none for any other.
std::optional<ModelConfig> builtin_model_config(std::string_view name);

// The account's stored list; empty when the file is missing or unreadable.
std::vector<ModelConfig> load_model_configs(const UserPaths& paths);

// The first stored record named `name`, else the built-in one, else none.
std::optional<ModelConfig> model_config_for(const AccountScope& scope, std::string_view name);

// Writes `configs` as the account's file, making the profile folder first.
// The error is the system's cause; a failed write leaves the old file whole.
Status save_model_configs(const AccountScope& scope, const std::vector<ModelConfig>& configs);

// Checks `config` (name trimmed first) and stores it in place of every
// record of that name; the answer is the record as stored. The first failed
// check is the error, and nothing is written:
//   "не указано имя модели", "системный промпт длиннее 20000 символов",
//   "контекст <n> вне диапазона 256…4194304",
//   "слоёв на GPU не может быть больше 999", "потоков CPU должно быть 1…256",
//   "потоков batch должно быть 1…256",
//   "слоёв MoE на CPU не может быть больше 1024", "batch должен быть 32…8192",
//   "ubatch должен быть 8…8192", "ubatch не может быть больше batch",
//   "temperature вне 0…2", "top_k вне 1…200", "top_p вне 0…1",
//   "repeat_penalty вне 1…2", "ответ должен быть 1…65536 токенов",
//   "неизвестный тип KV-кэша: <text>",
//   "KV-кэш <type> работает только с flash attention: включите его или
//    выберите f16 или bf16" (flash attention off with a quantized cache,
//    which llama-server refuses to load).
// Once the account has signed out: "требуется вход в Kelno".
Result<ModelConfig> save_model_config(ModelConfigState& state, const AccountScope& scope, ModelConfig config);

// Removes the stored records named exactly `name` and writes the file (also
// when nothing was removed); the answer is the built-in or the bare record.
Result<ModelConfig> reset_model_config(ModelConfigState& state, const AccountScope& scope,
                                       std::string_view name);

}  // namespace kelno::model_configs
