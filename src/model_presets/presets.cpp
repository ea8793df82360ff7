/*
 * Serves the resources_models command from a fixed table of recommended model files, answered as a
 * JSON array in which each row also says whether a regular file of that name lies in the models
 * folder. presets_json checks the folder anew on each call, so the installed flag follows the
 * disk, and puts the reference rows first. The command table maps the command name to its handler
 * and is exposed through presets_command_entries.
 */
#include "model_presets/presets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/command_args.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/json.hpp"

namespace kelno::model_presets {
namespace {

// One row of the table, compiled in and never changed.
struct ModelPreset {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view repo;
    std::string_view file;    // in the repository, and its name in the models folder
    std::string_view family;  // empty outside the reference models
    std::string_view role;    // phrases joined by " · "; empty outside the reference models
    // Download size in megabytes, sent as sizeMb.
    std::uint64_t size_mb = 0;
    std::uint32_t context = 0;  // 0: none given
    // Whole GiB of video memory the file is meant for.
    std::uint8_t min_vram_gb = 0;
    std::uint8_t n_cpu_moe = 0;  // 0: no MoE layers kept on the CPU
    bool reference = false;
};

// The three reference rows agree with the launch settings that
// model_configs builds in for the same files (context, nCpuMoe).
constexpr std::array kPresets{
    ModelPreset{"qwen3.6-35b-a3b-q4", "Qwen3.6 35B-A3B · UD-Q4_K_M",
                "Эталон Kelno: агент, код, длинный контекст. 3B активных, эксперты можно держать в RAM.",
                "unsloth/Qwen3.6-35B-A3B-GGUF", "Qwen3.6-35B-A3B-UD-Q4_K_M.gguf", "Qwen3.6",
                "универсальная · агент · код", 22135, 32768, 16, 17, true},
    ModelPreset{"gemma-4-26b-a4b-iq4", "Gemma 4 26B-A4B · IQ4_XS",
                "Эталон Kelno: мультимодальная, 4B активных, 256K контекста. Целиком в 16 ГБ VRAM.",
                "unsloth/gemma-4-26B-A4B-it-GGUF", "gemma-4-26B-A4B-it-UD-IQ4_XS.gguf", "Gemma 4",
                "мультимодальная · 140+ языков", 13597, 16384, 16, 0, true},
    ModelPreset{"qwen3-coder-30b-a3b-q4", "Qwen3-Coder 30B-A3B · Q4_K_M",
                "Эталон Kelno для кода: 30B общих, 3.3B активных, 262K контекста и tool calling.",
                "unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF", "Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf",
                "Qwen3-Coder", "код · инструменты · репозитории", 18557, 32768, 16, 20, true},
    ModelPreset{"qwen3-8b-q4", "Qwen3 8B · Q4_K_M", "Для 8 ГБ VRAM и быстрых ответов. Хороший первый выбор.",
                "unsloth/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "", "", 4790, 0, 8, 0, false},
    ModelPreset{"qwen3.5-9b-q4", "Qwen3.5 9B · Q4_K_M", "Универсальная модель: код, текст и инструменты.",
                "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q4_K_M.gguf", "", "", 5420, 0, 10, 0, false},
    ModelPreset{"qwen3-14b-q3", "Qwen3 14B · Q3_K_M",
                "14B для 12 ГБ VRAM. Качество выше 8B, контекст умеренный.", "unsloth/Qwen3-14B-GGUF",
                "Qwen3-14B-Q3_K_M.gguf", "", "", 6990, 0, 12, 0, false},
    ModelPreset{"qwen3-14b-q4", "Qwen3 14B · Q4_K_M",
                "Лучший баланс для 16 ГБ VRAM. Рекомендуется для RTX 5070 Ti.", "unsloth/Qwen3-14B-GGUF",
                "Qwen3-14B-Q4_K_M.gguf", "", "", 8580, 0, 16, 0, false},
};

// The error_code overload turns a missing folder or an unreadable entry into false instead of an
// exception, so one bad path cannot break the whole list.
bool installed(const std::filesystem::path& models_dir, std::string_view file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(models_dir / file, ec);
}

// Every row with "installed", the reference rows first (table order kept
// within each group).
std::string presets_json(const std::filesystem::path& models_dir) {
    // Pointers into the constexpr table, which lives for the whole program, so no row is copied.
    std::vector<const ModelPreset*> rows;
    for (const ModelPreset& p : kPresets) rows.push_back(&p);
    // stable_partition keeps table order inside each group: the three reference rows, then the
    // four others in their listed order.
    std::stable_partition(rows.begin(), rows.end(), [](const ModelPreset* p) { return p->reference; });

    json::Writer w;
    w.begin_array();
    // Every row gets all thirteen keys; empty family and role, and a context or nCpuMoe of 0, are
    // written as they are rather than left out.
    for (const ModelPreset* p : rows) {
        w.begin_object()
            .member("id", p->id)
            .member("name", p->name)
            .member("description", p->description)
            .member("repo", p->repo)
            .member("file", p->file)
            .member("sizeMb", p->size_mb)
            .member("minVramGb", p->min_vram_gb)
            .member("installed", installed(models_dir, p->file))
            .member("reference", p->reference)
            .member("family", p->family)
            .member("role", p->role)
            .member("context", p->context)
            .member("nCpuMoe", p->n_cpu_moe)
            .end_object();
    }
    w.end_array();
    return w.take();
}

void invoke_resources_models(AppContext& app, Invocation&& inv) {
    KELNO_LOGIN();
    // The folder path is fetched on every call, and presets_json checks it anew each time.
    answer(inv, CommandResult(presets_json(engine::models_dir())));
}

// The only command of this module; the span returned by presets_command_entries points into this
// static array.
constexpr std::array kEntries{
    NamedEntry{"resources_models", &invoke_resources_models},
};

}  // namespace

std::span<const NamedEntry> presets_command_entries() { return kEntries; }

}  // namespace kelno::model_presets
