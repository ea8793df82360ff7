/*
 * Re-examines the listed runtime rows on disk and finds a managed runtime's folder for the desktop
 * opener. check_runtimes filters the rows by id and hands each one to check_runtime, and
 * runtime_checks_json serialises the results. reveal_runtime first calls
 * revealable_runtime_folder, which proves that the row's canonical folder lies under the canonical
 * runtimes folder, and then passes the listed path to the desktop opener. No state is kept between
 * calls.
 */
#include "engine/runtime_manage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "engine/detection.hpp"
#include "foundation/json.hpp"
#include "platform/desktop_open.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

// A file (links followed); a folder does not count.
bool is_file(const fs::path& path) {
    // ::stat follows links, so a link to a regular file counts, while a dangling link, a folder or
    // any stat failure reads as not a file.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result starts from the row as listed plus a fresh stat of its program; row.compatible from
// the list can only be narrowed here, never widened.
RuntimeCheck check_runtime(const RuntimeEntry& row) {
    RuntimeCheck c;
    c.runtime_id = row.id;
    if (row.executable) {
        const std::string exe = row.executable->string();
        c.checked_files.push_back(exe);
        if (!is_file(*row.executable)) c.errors.push_back("executable не найден: " + exe);
    }
    // Only the legacy row (managed false) gets the missing and CUDA remarks; a managed row is
    // checked only through its executable.
    if (!row.managed) {
        if (row.status == RuntimeStatus::missing)
            c.errors.push_back("legacy " + std::string(kServerProgram) + " не найден");
        // any_of gives the warning once even when several notes mention CUDA; the match is a
        // case-sensitive substring test.
        const bool cuda_note = std::ranges::any_of(
            row.notes, [](const std::string& note) { return note.find("CUDA") != std::string::npos; });
        if (cuda_note) c.warnings.emplace_back("CUDA-библиотеки не установлены");
    }
    // Example: a row listed as compatible whose program has since been deleted gets one error, so
    // compatible becomes false.
    c.compatible = c.errors.empty() && row.compatible;
    return c;
}

void write_texts(json::Writer& w, std::string_view name, const std::vector<std::string>& texts) {
    w.key(name).begin_array();
    // The writer turns bytes that are not UTF-8 into U+FFFD.
    for (const auto& t : texts) w.value(t);
    w.end_array();
}

}  // namespace

// An id that matches no row gives an empty vector rather than an error; several rows sharing the
// id each give a result.
std::vector<RuntimeCheck> check_runtimes(std::span<const RuntimeEntry> rows,
                                         const std::optional<std::string>& id) {
    std::vector<RuntimeCheck> out;
    for (const auto& row : rows) {
        if (id && row.id != *id) continue;
        out.push_back(check_runtime(row));
    }
    return out;
}

std::string runtime_checks_json(std::span<const RuntimeCheck> checks) {
    json::Writer w;
    w.begin_array();
    for (const auto& c : checks) {
        w.begin_object();
        w.member("runtimeId", c.runtime_id);
        w.member("compatible", c.compatible);
        write_texts(w, "errors", c.errors);
        write_texts(w, "warnings", c.warnings);
        write_texts(w, "checkedFiles", c.checked_files);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

Result<fs::path> revealable_runtime_folder(std::span<const RuntimeEntry> rows, const std::string& id,
                                           const fs::path& root) {
    // ranges::find stops at the first row with the id, so a later row with the same id is never
    // considered.
    const auto row = std::ranges::find(rows, id, &RuntimeEntry::id);
    if (row == rows.end()) return fail("runtime не найден: " + id);
    if (!row->managed) return fail("legacy runtime нельзя удалить этим способом");
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) canonical_root = root;
    const fs::path folder = fs::canonical(row->path, ec);
    if (ec) return fail("папка runtime недоступна: " + os_error_text(ec.value()));
    // Component by component, so a sibling whose name merely starts with the
    // root's last name does not pass.
    const auto in_root =
        std::mismatch(canonical_root.begin(), canonical_root.end(), folder.begin(), folder.end());
    if (in_root.first != canonical_root.end()) return fail("runtime находится вне защищённой папки");
    return row->path;
}

Status reveal_runtime(std::span<const RuntimeEntry> rows, const std::string& id) {
    // The runtimes folder is derived from the application data root at each call.
    KELNO_ASSIGN_OR_RETURN(const fs::path folder, revealable_runtime_folder(rows, id, runtimes_dir()));
    if (auto opened = platform::open_with_desktop(folder.string()); !opened)
        return fail("не удалось открыть папку runtime: " + opened.error());
    return {};
}

}  // namespace kelno::engine
