/*
 * Builds the runtime list from the managed runtime folders on disk plus the single legacy runtime,
 * and writes manifests and rows as JSON. scan_runtimes walks exactly three folder levels under the
 * runtimes folder. For each folder it reads manifest.json through read_manifest (a bounded read, a
 * UTF-8 check, the JSON record, then the executable-path check) and turns it into a row with
 * managed_row, or into a corrupted row with invalid_row when that fails. list_runtimes adds the
 * legacy row from engine detection and sorts all rows by id. Its account overload first loads the
 * account's settings for the active id and takes the hardware from the account's profile state.
 */
#include "engine/runtimes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/paths.hpp"
#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kManifestLimit = 1u << 20;

// A function-local static, built once and shared by parse_runtime_manifest and
// runtime_manifest_record. The five identity fields are required; a missing executable or vendor
// becomes none, and missing lists and flags default to empty or false.
const json::Record<RuntimeManifest>& manifest_record() {
    static const auto record = json::record<RuntimeManifest>(
        "RuntimeManifest",
        {
            json::field("id", &RuntimeManifest::id, json::required()),
            json::field("name", &RuntimeManifest::name, json::required()),
            json::field("engine", &RuntimeManifest::engine, json::required()),
            json::field("backend", &RuntimeManifest::backend, json::required()),
            json::field("version", &RuntimeManifest::version, json::required()),
            json::field("executable", &RuntimeManifest::executable, json::none_if_absent()),
            json::field("required_files", &RuntimeManifest::required_files,
                        json::or_default(std::vector<std::string>{})),
            json::field("requires_cuda", &RuntimeManifest::requires_cuda, json::or_default(false)),
            json::field("requires_vendor", &RuntimeManifest::requires_vendor, json::none_if_absent()),
            json::field("requires_vulkan", &RuntimeManifest::requires_vulkan, json::or_default(false)),
        });
    return record;
}

// The whole text of the manifest file, or the cause of the failed read.
Result<std::string> read_manifest_text(const fs::path& path) {
    // Non-blocking, so a FIFO in the manifest's place cannot hang the list.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each append, so at most one 8192-byte buffer beyond the
        // 1048576-byte limit is held before the read stops.
        if (text.size() > kManifestLimit) return fail("файл больше 1 МиБ");
    }
    if (!utf8::valid_utf8(text)) return fail("файл не в кодировке UTF-8");
    return text;
}

// Whether `inner` lies inside `outer` (both canonical).
bool is_inside(const fs::path& inner, const fs::path& outer) {
    // Walks outer's components, requires inner to match each one, then requires at least one more
    // component in inner, so a folder is not inside itself. Examples: /r/a/bin/x inside /r/a is
    // true; /r/a against /r/a is false; /r/ab/x against /r/a is false.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

// Refuses a server program that is not a file inside the runtime folder
// `dir`: an absolute path, one with "..", one naming the folder itself, or
// one that links out of the folder. A path whose links cannot be resolved
// is left to the existence check.
Status check_executable(const fs::path& dir, const std::string& executable) {
    const std::string refused = "исполняемый файл runtime вне его папки: " + executable;
    const fs::path rel(executable);
    if (rel.has_root_path()) return fail(refused);
    // Any .. component is refused even where normalising would cancel it, as in
    // bin/../llama-server.
    for (const auto& part : rel) {
        if (part == "..") return fail(refused);
    }
    const fs::path normal = rel.lexically_normal();
    // Catches an empty name and names such as . or ./. that normalise to the folder itself.
    if (normal.empty() || normal == ".") return fail(refused);
    std::error_code ec_dir;
    std::error_code ec_target;
    const fs::path base = fs::canonical(dir, ec_dir);
    // weakly_canonical resolves the links along the part of the path that exists, so a link inside
    // the folder that points elsewhere yields a target outside base.
    const fs::path target = fs::weakly_canonical(dir / rel, ec_target);
    // When either path cannot be resolved the check passes, and a missing program then shows up in
    // managed_row's existence test.
    if (!ec_dir && !ec_target && !is_inside(target, base)) return fail(refused);
    return {};
}

// "Exists" for the runtime's files: the metadata can be read (links
// followed); a folder counts.
bool exists_here(const fs::path& path) {
    struct stat st {};
    // Any object counts, a folder included; a dangling link fails stat and so counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // Only ASCII letters are folded, independent of locale, so bytes of multibyte UTF-8
        // compare exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Whether the GPU vendor is none of the comma-separated names (an empty
// list is one empty name and matches nothing).
bool vendor_excluded(std::string_view wanted, profile::GpuVendor vendor) {
    const std::string_view have = profile::vendor_name(vendor);
    // Example: with wanted "amd, intel" and vendor_name giving intel, the first item amd does not
    // match, the trimmed second item intel does, and the vendor is not excluded.
    for (std::size_t start = 0;;) {
        const std::size_t comma = wanted.find(',', start);
        // When no comma follows, comma is npos, comma - start wraps to a huge count, and substr
        // takes the rest of the text.
        const std::string_view item = utf8::trim(wanted.substr(start, comma - start));
        if (equals_ascii_nocase(item, have)) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// The manifest of the runtime folder `dir`, read, parsed and checked.
Result<RuntimeManifest> read_manifest(const fs::path& dir) {
    KELNO_ASSIGN_OR_RETURN(const std::string text, read_manifest_text(dir / kManifestFile));
    KELNO_ASSIGN_OR_RETURN(RuntimeManifest manifest, parse_runtime_manifest(text));
    // The path check runs only when the manifest names an executable.
    if (manifest.executable) KELNO_TRY(check_executable(dir, *manifest.executable));
    return manifest;
}

RuntimeEntry invalid_row(const fs::path& dir, std::string message) {
    RuntimeEntry e;
    // The id carries the whole folder path, converted to UTF-8 lossily, so two broken folders get
    // different ids.
    e.id = "invalid-" + utf8::lossy(dir.string());
    const std::string last = dir.filename().string();
    // A folder name that is not valid UTF-8 is replaced by a fixed name rather than converted.
    e.name = utf8::valid_utf8(last) ? last : "invalid runtime";
    e.engine = e.backend = e.version = "unknown";
    e.path = dir;
    e.status = RuntimeStatus::corrupted;
    e.notes.push_back(std::move(message));
    // managed stays true, so a broken folder is still handled as a managed runtime, for example by
    // revealable_runtime_folder.
    e.managed = true;
    return e;
}

// The row of the runtime folder `dir` whose manifest is `m`.
RuntimeEntry managed_row(const fs::path& dir, RuntimeManifest m, const std::optional<std::string>& active_id,
                         const RuntimeSources& sources) {
    RuntimeEntry e;
    std::vector<std::string> missing;
    // The executable is recorded even when it is missing; in the missing list it appears under its
    // full path, while required files appear as the manifest writes them.
    if (m.executable) {
        fs::path exe = dir / *m.executable;
        if (!exists_here(exe)) missing.push_back(exe.string());
        e.executable = std::move(exe);
    }
    for (const auto& file : m.required_files) {
        if (!exists_here(dir / file)) missing.push_back(file);
    }
    // Each requirement fails only when the manifest asks for it and the probe of the engine
    // sources or the hardware's vendor does not satisfy it.
    const bool no_cuda = m.requires_cuda && !cuda_runtime_present(sources.engine);
    const bool no_vulkan = m.requires_vulkan && !vulkan_loader_present(sources.engine.libraries);
    const bool other_vendor =
        m.requires_vendor && vendor_excluded(*m.requires_vendor, sources.hardware.gpu_vendor);

    // Precedence: a missing file outweighs incompatibility, which outweighs being active. Example:
    // the active id whose Vulkan loader is gone is listed as incompatible with active false.
    if (!missing.empty())
        e.status = RuntimeStatus::corrupted;
    else if (no_cuda || no_vulkan || other_vendor)
        e.status = RuntimeStatus::incompatible;
    else if (active_id && *active_id == m.id)
        e.status = RuntimeStatus::active;
    else
        e.status = RuntimeStatus::installed;

    for (const auto& item : missing) e.notes.push_back("не найден обязательный файл: " + item);
    if (no_cuda) e.notes.emplace_back("требуются библиотеки CUDA");
    if (no_vulkan) e.notes.push_back("не найден Vulkan loader (" + std::string(kVulkanLoader) + ")");
    if (other_vendor) e.notes.emplace_back("видеокарта другого производителя");

    e.id = std::move(m.id);
    e.name = std::move(m.name);
    e.engine = std::move(m.engine);
    e.backend = std::move(m.backend);
    e.version = std::move(m.version);
    e.path = dir;
    // installed depends only on files, so an incompatible row is still installed; compatible holds
    // only for the active and installed statuses.
    e.installed = missing.empty();
    e.active = e.status == RuntimeStatus::active;
    e.compatible = e.active || e.status == RuntimeStatus::installed;
    e.managed = true;
    return e;
}

// The folders directly inside `dir` (links followed), in enumeration order;
// none when `dir` cannot be listed.
std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error on opening or advancing ends the listing with what was gathered so far. Entries are
    // not filtered by type: a file yields no children at the upper levels, and at the third its
    // manifest lookup fails and it is skipped.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    return out;
}

}  // namespace

const json::Record<RuntimeManifest>& runtime_manifest_record() { return manifest_record(); }

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
    return json::read_text(text, manifest_record());
}

std::string runtime_manifest_json(const RuntimeManifest& m) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.member("id", m.id);
    w.member("name", m.name);
    w.member("engine", m.engine);
    w.member("backend", m.backend);
    w.member("version", m.version);
    w.member("executable", m.executable);
    w.member("required_files", m.required_files);
    w.member("requires_cuda", m.requires_cuda);
    w.member("requires_vendor", m.requires_vendor);
    w.member("requires_vulkan", m.requires_vulkan);
    w.end_object();
    return w.take();
}

std::string_view runtime_status_name(RuntimeStatus status) {
    switch (status) {
        case RuntimeStatus::installed: return "installed";
        case RuntimeStatus::active: return "active";
        case RuntimeStatus::corrupted: return "corrupted";
        case RuntimeStatus::incompatible: return "incompatible";
        case RuntimeStatus::missing: break;
    }
    // missing breaks out to the return after the switch, which also covers any value outside the
    // enumerators.
    return "missing";
}

bool launchable(const RuntimeEntry& entry) {
    // An executable path is required in addition to installed and compatible, so a manifest
    // without an executable never yields a launchable row.
    return entry.installed && entry.compatible && entry.executable.has_value();
}

// Example: data root /x gives /x/data/runtimes.
fs::path runtimes_dir(const fs::path& data_root) { return data_root / "data" / "runtimes"; }

fs::path runtimes_dir() { return runtimes_dir(app_data_root()); }

std::vector<RuntimeEntry> scan_runtimes(const std::optional<std::string>& active_id,
                                        const RuntimeSources& sources) {
    std::vector<RuntimeEntry> rows;
    // Exactly three levels, engine, backend and version; a manifest at any other depth is never
    // read.
    for (const auto& engine : entries_of(sources.runtimes_dir)) {
        for (const auto& backend : entries_of(engine)) {
            for (const auto& dir : entries_of(backend)) {
                const fs::path manifest = dir / kManifestFile;
                std::error_code ec;
                const fs::file_status st = fs::status(manifest, ec);
                // A folder without manifest.json, or with a folder under that name, gives no row
                // at all; only a present non-folder manifest that fails to read, parse or check
                // gives a corrupted row.
                if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
                auto parsed = read_manifest(dir);
                if (!parsed) {
                    rows.push_back(invalid_row(dir, std::move(parsed.error())));
                    continue;
                }
                rows.push_back(managed_row(dir, std::move(*parsed), active_id, sources));
            }
        }
    }
    return rows;
}

RuntimeEntry legacy_runtime(const std::optional<std::string>& active_id, const EngineStatus& status,
                            const fs::path& tools) {
    RuntimeEntry e;
    e.id = kLegacyRuntimeId;
    e.name = "llama.cpp (legacy)";
    e.engine = "llama.cpp";
    e.backend = "auto";
    e.version = kLegacyBuild;
    e.path = tools;
    e.executable = status.path;
    e.installed = status.found;
    e.compatible = status.found && !status.cuda_needed;
    // Marked active whatever its status, unlike a managed row.
    e.active = active_id && *active_id == kLegacyRuntimeId;
    // Precedence mirrors managed_row: not found, then the CUDA need, then active.
    if (!status.found)
        e.status = RuntimeStatus::missing;
    else if (status.cuda_needed)
        e.status = RuntimeStatus::incompatible;
    else if (e.active)
        e.status = RuntimeStatus::active;
    else
        e.status = RuntimeStatus::installed;
    e.notes = {"legacy runtime без manifest.json",
               "переключение версии будет доступно после миграции пакета"};
    if (status.cuda_needed) e.notes.emplace_back("для CUDA требуется установить библиотеки NVIDIA");
    e.managed = false;
    return e;
}

std::vector<RuntimeEntry> list_runtimes(const std::optional<std::string>& active_id,
                                        const RuntimeSources& sources) {
    const EngineStatus status = detect_engine(sources.hardware, sources.engine);
    // Managed rows come first and the legacy row is appended before sorting; stable_sort keeps
    // this order among equal ids.
    std::vector<RuntimeEntry> rows = scan_runtimes(active_id, sources);
    rows.push_back(legacy_runtime(active_id, status, tools_dir(sources.engine)));
    std::ranges::stable_sort(rows, {}, &RuntimeEntry::id);
    return rows;
}

Result<std::vector<RuntimeEntry>> list_runtimes(AppContext& app, AccountScope& scope) {
    // The settings are loaded first, so their failure returns before any detection or disk scan.
    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    RuntimeSources sources;
    sources.runtimes_dir = runtimes_dir();
    sources.engine = system_engine_sources();
    // The GPU vendor used by the vendor check comes from the account's profile state.
    sources.hardware = profile::current_profile(app.state<profile::ProfileState>(), scope).hardware;
    return list_runtimes(s.active_runtime, sources);
}

void write_runtime_entry(json::Writer& w, const RuntimeEntry& e) {
    w.begin_object();
    w.member("id", e.id);
    w.member("name", e.name);
    w.member("engine", e.engine);
    w.member("backend", e.backend);
    w.member("version", e.version);
    // The writer turns bytes that are not UTF-8 into U+FFFD.
    w.member("path", e.path.string());
    // executable is written as null when the row names none.
    w.key("executable");
    if (e.executable)
        w.value(e.executable->string());
    else
        w.null();
    w.member("installed", e.installed);
    w.member("active", e.active);
    w.member("compatible", e.compatible);
    w.member("status", runtime_status_name(e.status));
    w.member("notes", e.notes);
    w.member("managed", e.managed);
    w.end_object();
}

std::string runtime_list_json(std::span<const RuntimeEntry> entries) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : entries) write_runtime_entry(w, e);
    w.end_array();
    return w.take();
}

}  // namespace kelno::engine
