#pragma once
// What an older single-user install left directly in the data root, in six
// categories, and the exact list of files each would copy into the signed-in
// account's profile. The preview answers from these lists; the import copies
// them.
//
// Only real files and folders count: a link is never followed (neither an
// item itself, nor a folder on its way, nor an entry inside a copied folder),
// and only regular files are taken (a pipe, socket or device is left out).
// Everything is reached through opened folders (migration/folders.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "foundation/result.hpp"
#include "foundation/unique_fd.hpp"

namespace kelno::json {
class Writer;
}

namespace kelno {
class AppContext;
}

namespace kelno::migration {

// The selectable id that stands for the older interface language and font
// size, which the page passes in.
inline constexpr std::string_view kBrowserPreferences = "browser-preferences";

enum class ItemKind { File, Database, Folder };

struct LegacyItem {
    std::filesystem::path source;       // beneath the data root, e.g. "data/secretary.db"
    std::filesystem::path destination;  // in the account's profile
    ItemKind kind;
};

struct LegacyCategory {
    std::string id;
    std::string title;
    std::string description;
    std::vector<LegacyItem> items;
};

// The six categories in their fixed order: settings, memory, permissions,
// profile, preferences, skills.
std::vector<LegacyCategory> legacy_categories(const UserPaths& paths);

struct PlannedFile {
    std::filesystem::path source;       // beneath the data root, as found
    std::filesystem::path destination;  // in the profile
    std::uint64_t size = 0;
};

struct ItemPlan {
    ItemKind kind;
    std::vector<PlannedFile> files;
};

struct CategorySummary {
    std::string id;
    std::string title;
    std::string description;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;      // saturates at the largest 64-bit value
    std::uint64_t conflicts = 0;  // destinations already taken in the profile
};

struct CategoryPlan {
    CategorySummary summary;
    std::vector<ItemPlan> items;  // one per item of the category, in order
};

// The data root as an opened folder; none when it does not exist. Other
// failures: "каталог Kelno недоступен: {}".
Result<std::optional<platform::UniqueFd>> open_legacy_root(const std::filesystem::path& root);

// The files one item would copy. A missing item, a link, a folder where a
// file is expected (or the reverse) and anything under a link plan nothing.
// Errors: "не удалось проверить legacy-путь: {}" (the item cannot be
// examined), "legacy-папка недоступна: {}" (a folder item cannot be opened)
// and, inside a folder, the system's text alone.
Result<std::vector<PlannedFile>> plan_legacy_item(int root, const LegacyItem& item);

// The plans of the category's items with their counts. `root` is the opened
// data root (none: nothing to plan).
Result<CategoryPlan> plan_category(std::optional<int> root, const std::filesystem::path& root_path,
                                   const LegacyCategory& category, const UserPaths& paths);

// The destination exists in the profile in any form (a file, a folder or a
// link), or a link or a non-folder stands on its way, so the import could
// not create it.
bool destination_taken(int root, const std::filesystem::path& root_path, const UserPaths& paths,
                       const std::filesystem::path& destination);

// "ru" or "en".
bool usable_language(const std::optional<std::string>& language);
// 13, 14, 15, 16 or 18.
bool usable_font_size(std::optional<std::uint32_t> size);

struct Preview {
    bool pending = false;  // something can be carried over
    bool already_decided = false;
    bool already_claimed = false;
    bool guest = false;
    bool browser_preferences = false;
    std::vector<CategorySummary> categories;  // those with at least one file
};

// What the signed-in account is offered. Errors: the login check's, the
// receipt reader's and the planning's texts.
Result<Preview> legacy_migration_preview(const AppContext& app, const std::optional<std::string>& language,
                                         std::optional<std::uint32_t> font_size);

// Writes the categories as an array of {"id", "title", "description",
// "files", "bytes", "conflicts"}.
void legacy_categories_json(json::Writer& w, const std::vector<CategorySummary>& categories);

}  // namespace kelno::migration
