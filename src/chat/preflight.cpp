/*
 * Gathers every unmet precondition for starting a local model into a PreflightReport, then renders
 * it as JSON. preflight_check runs the checks in a fixed order and appends a what/why/how problem
 * for each failure without stopping at the first, so the report lists everything at once. The
 * checks cover the server program, the tier's recipes and their model files, and the catalogue's
 * profiles. external_engine_label is a separate helper that names an outside server.
 */
#include "chat/preflight.hpp"

#include <system_error>

#include "engine/detection.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"

namespace kelno::chat {
namespace fs = std::filesystem;

namespace {

void check_server_program(std::vector<PreflightProblem>& problems) {
    const engine::EngineSources sources = engine::system_engine_sources();
    // The report appears only when server_program finds nothing. It names the expected path under
    // the tool folder and every folder that was searched.
    if (engine::server_program(sources)) return;
    const fs::path program = engine::tools_dir(sources) / "llama" / std::string(engine::kServerProgram);
    const auto searched = engine::llama_dir_candidates(sources);
    problems.push_back({
        "не установлен движок llama.cpp",
        "файл " + program.string() + " не найден. Поиск шёл: " + joined_paths(searched),
        "движок ставится вместе с приложением. Если вы переносили папку вручную, верните llama рядом с "
        "программой",
    });
}

}  // namespace

PreflightReport preflight_check(profile::Tier tier, const recipes::Catalog& catalog,
                                const fs::path& models_dir) {
    PreflightReport report;
    report.models_dir = models_dir.string();
    check_server_program(report.problems);

    const auto recipes = catalog.recipes_for_tier(tier);
    if (recipes.empty()) {
        report.problems.push_back({
            "нет рецептов для профиля " + std::string(profile::tier_name(tier)),
            "в каталоге для этого профиля не описана ни одна комбинация кванта, KV-кэша и контекста",
            "выберите профиль вручную или обновите каталог рецептов",
        });
    }
    for (const auto& recipe : recipes) {
        const fs::path expected = models_dir / recipe.file;
        // Only existence is tested; a truncated or wrong file passes this check.
        if (path_exists(expected)) continue;
        report.problems.push_back({
            "нет модели для рецепта «" + recipe.name + "»",
            "не найден файл " + recipe.file + "\n  ожидался: " + expected.string() +
                "\n  папка моделей: " + models_dir.string(),
            "нажмите «Скачать модель», приложение проверит сводку файла после загрузки",
        });
    }

    // This check runs after the recipe checks. With no profiles at all, the tier has no recipes
    // either, so the report holds "нет рецептов…" followed by "каталог рецептов пуст".
    if (catalog.profiles.empty()) {
        report.problems.push_back({
            "каталог рецептов пуст",
            "прочитать нечего: ни одного профиля",
            "переустановите приложение, каталог должен идти в комплекте",
        });
    }
    // The tier's first recipe is named even when its model file was reported missing above; with
    // no recipes the field stays empty.
    if (!recipes.empty()) report.usable_recipe = recipes.front().name;
    return report;
}

std::string preflight_report_json(const PreflightReport& report) {
    json::Writer w;
    w.begin_object();
    w.key("problems");
    w.begin_array();
    for (const auto& p : report.problems) {
        w.begin_object();
        w.member("what", p.what);
        w.member("why", p.why);
        w.member("how", p.how);
        w.end_object();
    }
    w.end_array();
    w.member("usable_recipe", report.usable_recipe);
    w.member("models_dir", report.models_dir);
    w.end_object();
    return w.take();
}

// For example, a model of "  " falls back to the trimmed url; when both are blank the label is
// empty.
std::string external_engine_label(std::string_view model, std::string_view url) {
    const std::string_view m = utf8::trim(model);
    return std::string(m.empty() ? utf8::trim(url) : m);
}

}  // namespace kelno::chat
