/*
 * Lists the .gguf files in the shared models folder as ModelEntry rows. Each row is enriched from
 * three sources: the account's settings (which model is active), the recipe catalogue (whether the
 * file is offered for the current tier) and the hash store (the recorded digest). set_active_model
 * and delete_model check the name, change the settings through update_settings, then call
 * list_models again, so every change answers with the list as it now stands. reveal_models_dir and
 * open_models_window hand the folder or window spec to the desktop and the window host.
 */
#include "chat/library.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/paths.hpp"
#include "core/session_store.hpp"
#include "core/windows.hpp"
#include "engine/model_state.hpp"
#include "engine/tool_paths.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "model_hashes/hash_store.hpp"
#include "platform/desktop_open.hpp"
#include "profile/profile.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "recipes/catalog.hpp"
#include "settings/store.hpp"

namespace kelno::chat {
namespace fs = std::filesystem;

namespace {

// The one error text shared by set_active_model and delete_model for names that fail
// is_plain_model_name; delete_model also uses it for empty and non-.gguf names.
constexpr const char* kBadName = "недопустимое имя модели";

// create_directories succeeds when the folder already exists, and the error_code overload turns a
// failure into the system's message instead of an exception.
Result<fs::path> make_models_dir() {
    fs::path dir = engine::models_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return dir;
}

// The error_code overload makes a path that cannot be examined count as not a file, instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// Examples: "a.gguf" passes; ".gguf" fails because its only dot is at index 0; "a.gguf.part" fails
// because only the text after the last dot counts; "a.GGUF" fails because the match is
// case-sensitive.
bool has_gguf_extension(std::string_view name) {
    if (name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "gguf";
}

std::string model_entries_json(const std::vector<ModelEntry>& entries) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.member("name", e.name);
        w.member("path", e.path);
        w.member("sizeBytes", e.size_bytes);
        w.member("active", e.active);
        w.member("supported", e.supported);
        w.member("sha256", e.sha256);
        w.member("digestVerified", e.digest_verified);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// When the catalogue cannot be read, `offered` stays an empty span, so every row gets supported =
// false instead of the whole call failing.
Result<std::vector<ModelEntry>> list_models(AppContext& app, AccountScope& scope) {
    KELNO_ASSIGN_OR_RETURN(const fs::path dir, make_models_dir());
    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    const auto catalog = recipes::load_recipe_catalog();
    std::span<const recipes::Recipe> offered;
    if (catalog) {
        const auto tier =
            profile::effective_tier(profile::current_profile(app.state<profile::ProfileState>(), scope));
        offered = catalog->recipes_for_tier(tier);
    }
    const fs::path data_root = app_data_root();

    std::error_code ec;
    // A failure to open the folder fails the call, but a failure while iterating only ends the
    // loop, and the rows gathered so far are still sorted and returned.
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    std::vector<ModelEntry> rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string raw = it->path().filename().native();
        if (!has_gguf_extension(raw)) continue;
        ModelEntry row;
        // A name that is not valid UTF-8 is stored as empty, so it cannot equal a stored model
        // name or a recipe file.
        row.name = utf8::valid_utf8(raw) ? raw : std::string();
        row.path = utf8::lossy(it->path().native());
        std::error_code size_ec;
        // A size that cannot be read shows as 0 instead of dropping the row; a recorded digest is
        // then compared against that 0.
        const auto size = it->file_size(size_ec);
        row.size_bytes = size_ec ? 0 : size;
        row.active = s.active_model && *s.active_model == row.name;
        row.supported =
            std::ranges::any_of(offered, [&](const recipes::Recipe& r) { return r.file == row.name; });
        // The digest counts as verified only when the recorded size still equals the file's size
        // now. For example, a recorded 4 GB entry against a 2 GB partial copy stays unverified,
        // though its sha256 is still shown.
        if (auto recorded = model_hashes::lookup_model_hash(data_root, row.name)) {
            row.digest_verified = recorded->size_bytes == row.size_bytes;
            row.sha256 = std::move(recorded->sha256);
        }
        rows.push_back(std::move(row));
    }
    // The sort compares std::string values byte by byte, and stable_sort keeps directory order
    // among equal names. Rows with emptied non-UTF-8 names therefore come first.
    std::ranges::stable_sort(rows, {}, &ModelEntry::name);
    return rows;
}

Result<std::vector<ModelEntry>> set_active_model(AppContext& app, AccountScope& scope,
                                                 std::string_view name) {
    // The plain-name check runs first, so a bad name gets kBadName before any lookup on disk. The
    // name is not trimmed here, unlike in delete_model.
    if (!model_hashes::is_plain_model_name(name)) return fail(kBadName);
    if (name.empty() || !has_gguf_extension(name) || !is_file(engine::models_dir() / name)) {
        return fail("модель не найдена");
    }
    KELNO_TRY(settings::update_settings(scope, [&](settings::AppSettings& s) {
        s.active_model = std::string(name);
        return Status{};
    }));
    // The list is rebuilt from disk and the freshly saved settings, so the new row shows active =
    // true.
    return list_models(app, scope);
}

Result<std::vector<ModelEntry>> delete_model(AppContext& app, AccountScope& scope, std::string_view given) {
    // Trimming first means " a.gguf " deletes "a.gguf", and a blank name fails as kBadName.
    const std::string name(utf8::trim(given));
    if (name.empty() || !model_hashes::is_plain_model_name(name) || !has_gguf_extension(name))
        return fail(kBadName);
    const fs::path dir = engine::models_dir();
    const fs::path file = dir / name;
    if (!is_file(file)) return fail("модель " + name + " не найдена");
    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    const bool active = s.active_model && *s.active_model == name;
    // Only the active model is guarded while the engine runs; any other model file may be deleted
    // at any time.
    if (active && engine::snapshot(app.state<engine::ModelState>()).running) {
        return fail("сначала остановите модель, затем удалите файл");
    }
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
        return fail("не удалось удалить " + utf8::lossy(file.native()) + ": " + os_error_text(ec.value()));
    // The error code is reused and not checked, so a missing or stuck ".part" file does not fail a
    // deletion that already succeeded.
    fs::remove(dir / (name + ".part"), ec);
    if (active) {
        KELNO_TRY(settings::update_settings(scope, [&](settings::AppSettings& current) {
            // The check is repeated inside the update, so if another model was made active after
            // the load above, it is kept.
            if (current.active_model == name) current.active_model.reset();
            return Status{};
        }));
    }
    return list_models(app, scope);
}

Result<std::string> reveal_models_dir() {
    KELNO_ASSIGN_OR_RETURN(const fs::path dir, make_models_dir());
    // The folder's path is answered only after the desktop opener has accepted it.
    if (auto opened = platform::open_with_desktop(dir.native()); !opened)
        return fail("не удалось открыть проводник: " + opened.error());
    return utf8::lossy(dir.native());
}

Status open_models_window(AppContext& app) {
    constexpr std::string_view kFailed = "не удалось открыть окно моделей: ";
    // Without a window host the call fails at once, with the shared prefix, and builds no spec.
    if (app.windows == nullptr) return fail(std::string(kFailed) + "окна недоступны");
    WindowSpec spec;
    spec.label = WindowLabel{"models"};
    spec.title = "Kelno — Модели";
    spec.width = 980;
    spec.height = 720;
    spec.min_width = 720;
    spec.min_height = 480;
    if (auto opened = app.windows->open_window(spec); !opened)
        return fail(std::string(kFailed) + opened.error());
    return {};
}

}  // namespace kelno::chat
