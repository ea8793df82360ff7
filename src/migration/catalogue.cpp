/*
 * Finds what an older install left in the data root and turns it into per-category file lists and
 * counts, without writing anything. legacy_migration_preview first checks for a guest account, a
 * stored receipt and the legacy claim. Only then does it open the root once and pass its
 * descriptor to plan_category for each category. plan_legacy_item reaches each item through opened
 * folders and never follows a link, and collect_folder_files walks folder items recursively.
 * destination_taken then looks in the account's profile for each planned destination to count
 * conflicts.
 */
#include "migration/catalogue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "foundation/json.hpp"
#include "migration/folders.hpp"
#include "migration/records.hpp"

namespace kelno::migration {
namespace fs = std::filesystem;

namespace {

// Adds without wrapping: if b exceeds the room left above a, the result is pinned at the maximum.
// Example: a = max − 10, b = 20 gives 20 > 10, so max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return b > kMax - a ? kMax : a + b;
}

// Lists the regular files beneath `folder` (opened), depth first, entries in
// the order the file system gives them. Links are skipped, and so are
// entries that vanish while the folder is read.
Status collect_folder_files(int folder, const fs::path& source, const fs::path& destination,
                            std::vector<PlannedFile>& out) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over; `folder` itself must stay open for the stat_at and open_folder_at calls on it
    // below.
    int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return fail(os_error_text(errno));
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(listing_fd);
        return fail(os_error_text(err));
    }
    // Closes the listing, and with it listing_fd, on every way out of the function, including the
    // returns inside the loop.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{listing};

    for (;;) {
        // readdir gives null both at the end of the listing and on failure; clearing errno first
        // is what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return fail(os_error_text(errno));
            return {};
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The entry's own type is read without following links. An entry removed after readdir
        // listed it gives ENOENT and is skipped.
        auto st = stat_at(folder, name);
        if (!st) {
            if (st.error() == ENOENT) continue;
            return fail(os_error_text(st.error()));
        }
        if (S_ISLNK(st->st_mode)) continue;
        if (S_ISDIR(st->st_mode)) {
            // Between the stat and this open the folder may vanish or be swapped for a link or
            // file; that case skips the entry instead of failing the plan. The recursion extends
            // both paths by the name, so "attachments/a/b.bin" maps to destination/"a"/"b.bin".
            auto sub = open_folder_at(folder, {name});
            if (!sub) {
                if (sub.error() == ENOENT || is_link_or_not_folder(sub.error())) continue;
                return fail(os_error_text(sub.error()));
            }
            KELNO_TRY(collect_folder_files(sub->get(), source / name, destination / name, out));
            continue;
        }
        if (!S_ISREG(st->st_mode)) continue;
        out.push_back(
            PlannedFile{source / name, destination / name, static_cast<std::uint64_t>(st->st_size)});
    }
}

}  // namespace

// Settings come from data/secretary.db. The "context", audio and theme files have no field of
// their own in UserPaths and are placed directly in profile_dir.
std::vector<LegacyCategory> legacy_categories(const UserPaths& paths) {
    const fs::path& profile = paths.profile_dir;
    return {
        {"settings",
         "Настройки приложения",
         "Язык, интерфейс, выбранные модель и режим агента.",
         {{fs::path("data") / "secretary.db", paths.settings_db, ItemKind::Database}}},
        {"memory",
         "Память, RAG и вложения",
         "Локальная память, индекс документов и связанные файлы вложений.",
         {{"memory.db", paths.memory_db, ItemKind::Database},
          {"attachments", paths.attachments_dir, ItemKind::Folder}}},
        {"permissions",
         "Разрешения агента",
         "Выбранные папки, инструменты и режим подтверждений.",
         {{"permissions.json", paths.permissions_file, ItemKind::File}}},
        {"profile",
         "Профиль устройства",
         "Ручной профиль железа и выбранный размер контекста.",
         {{"profile.json", paths.profile_file, ItemKind::File},
          {"context", profile / "context", ItemKind::File}}},
        {"preferences",
         "Звук и тема",
         "Выбранные аудиоустройства и оформление интерфейса.",
         {{"audio.json", profile / "audio.json", ItemKind::File},
          {"theme.json", profile / "theme.json", ItemKind::File}}},
        {"skills",
         "Пользовательские навыки",
         "Навыки, добавленные в старую пользовательскую папку skills.",
         {{"skills", paths.skills_dir, ItemKind::Folder}}},
    };
}

// Three outcomes: an opened descriptor; an empty optional when the root does not exist, which
// means nothing to migrate rather than an error; or an error for anything else. The root itself is
// opened without O_NOFOLLOW, unlike every lookup beneath it.
Result<std::optional<platform::UniqueFd>> open_legacy_root(const fs::path& root) {
    auto fd = open_folder(root);
    if (fd) return std::optional<platform::UniqueFd>(std::move(*fd));
    if (fd.error() == ENOENT) return std::optional<platform::UniqueFd>();
    return fail(with_os_error("каталог Kelno недоступен: ", fd.error()));
}

Result<std::vector<PlannedFile>> plan_legacy_item(int root, const LegacyItem& item) {
    constexpr std::string_view kUncheckable = "не удалось проверить legacy-путь: ";
    std::vector<PlannedFile> out;
    auto names = plain_components(item.source);
    // plain_components refuses absolute paths and ".", ".." or empty components, so such a source,
    // like an empty one, plans nothing instead of failing.
    if (!names || names->empty()) return out;
    // Example: "data/secretary.db" splits into the leaf "secretary.db" and the folders {"data"},
    // which open_folder_at walks from the root.
    const std::string leaf = names->back();
    names->pop_back();

    // The folders on the way: missing, a link or not a folder means there is
    // nothing of the older install here (the account folders "users" and
    // "guest-sessions" can only be reached through a link, so they never are).
    auto parent = open_folder_at(root, *names);
    if (!parent) {
        if (parent.error() == ENOENT || is_link_or_not_folder(parent.error())) return out;
        return fail(with_os_error(kUncheckable, parent.error()));
    }
    auto st = stat_at(parent->get(), leaf);
    if (!st) {
        if (st.error() == ENOENT) return out;
        return fail(with_os_error(kUncheckable, st.error()));
    }
    if (S_ISLNK(st->st_mode)) return out;

    // A Folder item must be a directory; File and Database items must be regular files (checked
    // below). A mismatch plans nothing.
    if (item.kind == ItemKind::Folder) {
        if (!S_ISDIR(st->st_mode)) return out;
        auto folder = open_folder_at(parent->get(), {leaf});
        if (!folder) {
            // Gone or swapped for a link since it was looked at.
            if (folder.error() == ENOENT || is_link_or_not_folder(folder.error())) return out;
            return fail(with_os_error("legacy-папка недоступна: ", folder.error()));
        }
        KELNO_TRY(collect_folder_files(folder->get(), item.source, item.destination, out));
        return out;
    }
    if (!S_ISREG(st->st_mode)) return out;
    out.push_back(PlannedFile{item.source, item.destination, static_cast<std::uint64_t>(st->st_size)});
    return out;
}

bool destination_taken(int root, const fs::path& root_path, const UserPaths& paths,
                       const fs::path& destination) {
    auto profile_names = components_beneath(root_path, paths.profile_dir);
    auto names = components_beneath(paths.profile_dir, destination);
    if (!profile_names || !names || names->empty()) return false;
    auto profile = open_folder_at(root, *profile_names);
    if (!profile) return false;
    const std::string leaf = names->back();
    names->pop_back();
    auto parent = open_folder_at(profile->get(), *names);
    // A folder on the way that fails to open counts as taken only if a link or a non-folder blocks
    // it. A missing one means the import could still create it, so the answer is false.
    if (!parent) return is_link_or_not_folder(parent.error());
    // Any entry with the leaf's name counts, whatever its type.
    return stat_at(parent->get(), leaf).has_value();
}

Result<CategoryPlan> plan_category(std::optional<int> root, const fs::path& root_path,
                                   const LegacyCategory& category, const UserPaths& paths) {
    // An ItemPlan is pushed for every item, even an empty one, so plan.items lines up index for
    // index with category.items. With no root, every file list stays empty, so the inner loop
    // never runs and *root is never read.
    CategoryPlan plan{{category.id, category.title, category.description, 0, 0, 0}, {}};
    for (const auto& item : category.items) {
        ItemPlan item_plan{item.kind, {}};
        if (root) {
            KELNO_ASSIGN_OR_RETURN(item_plan.files, plan_legacy_item(*root, item));
        }
        for (const auto& file : item_plan.files) {
            ++plan.summary.files;
            plan.summary.bytes = saturating_add(plan.summary.bytes, file.size);
            if (destination_taken(*root, root_path, paths, file.destination)) ++plan.summary.conflicts;
        }
        plan.items.push_back(std::move(item_plan));
    }
    return plan;
}

bool usable_language(const std::optional<std::string>& language) {
    return language && (*language == "ru" || *language == "en");
}

bool usable_font_size(std::optional<std::uint32_t> size) {
    return size && (*size == 13 || *size == 14 || *size == 15 || *size == 16 || *size == 18);
}

// Checks run in this order. A guest gets only guest = true, and a receipt or the legacy claim ends
// the preview before any file is looked at. A missing data root still gives a preview, with no
// categories.
Result<Preview> legacy_migration_preview(const AppContext& app, const std::optional<std::string>& language,
                                         std::optional<std::uint32_t> font_size) {
    KELNO_ASSIGN_OR_RETURN(auto scope, account_of(app));
    Preview out;
    if (scope->session().guest) {
        out.guest = true;
        return out;
    }
    const fs::path root_path = app_data_root();
    const UserPaths* paths = &scope->paths();

    KELNO_ASSIGN_OR_RETURN(auto receipt, read_receipt(paths->migration_receipt));
    if (receipt) {
        out.already_decided = true;
        // Here the receipt alone decided; already_claimed just reports whether the claim also
        // exists.
        out.already_claimed = legacy_claimed();
        return out;
    }
    if (legacy_claimed()) {
        out.already_decided = out.already_claimed = true;
        return out;
    }

    KELNO_ASSIGN_OR_RETURN(auto root, open_legacy_root(root_path));
    std::optional<int> root_fd;
    if (root) root_fd = root->get();
    for (const auto& category : legacy_categories(*paths)) {
        KELNO_ASSIGN_OR_RETURN(auto plan, plan_category(root_fd, root_path, category, *paths));
        if (plan.summary.files > 0) out.categories.push_back(std::move(plan.summary));
    }
    out.browser_preferences = usable_language(language) || usable_font_size(font_size);
    // pending can be true with no files at all: for example, language "en" and an empty data root.
    out.pending = !out.categories.empty() || out.browser_preferences;
    return out;
}

void legacy_categories_json(json::Writer& w, const std::vector<CategorySummary>& categories) {
    w.begin_array();
    for (const auto& c : categories) {
        w.begin_object()
            .member("id", c.id)
            .member("title", c.title)
            .member("description", c.description)
            .member("files", c.files)
            .member("bytes", c.bytes)
            .member("conflicts", c.conflicts)
            .end_object();
    }
    w.end_array();
}

}  // namespace kelno::migration
