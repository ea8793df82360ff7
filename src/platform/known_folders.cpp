#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/file_io.hpp"
#include "foundation/utf8.hpp"

namespace kelno::platform {
namespace {

struct KnownFolderRow {
    std::string_view label;
    std::string_view xdg_name;        // the key XDG_<name>_DIR of user-dirs.dirs
    std::string_view default_folder;  // under the home folder
};

constexpr std::array kKnownFolderRows{
    KnownFolderRow{"Рабочий стол", "DESKTOP", "Desktop"},
    KnownFolderRow{"Загрузки", "DOWNLOAD", "Downloads"},
    KnownFolderRow{"Документы", "DOCUMENTS", "Documents"},
    KnownFolderRow{"Изображения", "PICTURES", "Pictures"},
};

// The folder one line of user-dirs.dirs sets for `xdg_name`, read as the XDG
// tools read it: XDG_<name>_DIR="$HOME/<relative>" or ="<absolute>", blanks
// around '=', a backslash taking the next character as it is. None for a
// line of another key, a comment or a value of another form.
std::optional<std::filesystem::path> user_dir_of_line(std::string_view line, std::string_view xdg_name,
                                                      const std::filesystem::path& home) {
    auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    auto take = [&](std::string_view word) {
        if (!line.starts_with(word)) return false;
        line.remove_prefix(word.size());
        return true;
    };
    skip_blanks();
    if (!take("XDG_") || !take(xdg_name) || !take("_DIR")) return std::nullopt;
    skip_blanks();
    if (!take("=")) return std::nullopt;
    skip_blanks();
    if (!take("\"")) return std::nullopt;
    const bool under_home = take("$HOME");
    if (under_home) {
        if (!take("/") && !line.starts_with('"')) return std::nullopt;
    } else if (!line.starts_with('/')) {
        return std::nullopt;
    }
    std::string value;
    while (!line.empty() && line.front() != '"') {
        if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
        value += line.front();
        line.remove_prefix(1);
    }
    if (line.empty()) return std::nullopt;  // no closing quote
    return under_home ? home / value : std::filesystem::path(value);
}

// The folder of one row: the last line of user-dirs.dirs that sets it, else
// the XDG default.
std::filesystem::path user_dir(const KnownFolderRow& row, const std::optional<std::string>& user_dirs,
                               const std::filesystem::path& home) {
    std::optional<std::filesystem::path> found;
    if (user_dirs) {
        std::string_view rest = *user_dirs;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (auto dir = user_dir_of_line(line, row.xdg_name, home)) found = std::move(*dir);
        }
    }
    return found ? *found : home / row.default_folder;
}

bool existing_directory(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `s` with the capital letters of the Latin and Cyrillic alphabets made small:
// the labels are Cyrillic, and no other capital letter has a small form among
// their letters, so two texts compare as with full Unicode lower case.
std::string lower_for_labels(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const utf8::CodePoint cp = utf8::decode(s, i);
        char32_t c = cp.value;
        if (c >= U'A' && c <= U'Z') {
            c += 0x20;
        } else if (c >= 0x0410 && c <= 0x042F) {
            c += 0x20;
        } else if (c >= 0x0400 && c <= 0x040F) {
            c += 0x50;
        }
        append_utf8(out, c);
        i += cp.size;
    }
    return out;
}

}  // namespace

std::filesystem::path absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return {};
    std::filesystem::path p(v);
    return p.is_absolute() ? p : std::filesystem::path{};
}

std::filesystem::path home_dir() {
    if (auto home = absolute_env("HOME"); !home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path config_base() {
    if (auto p = absolute_env("XDG_CONFIG_HOME"); !p.empty()) return p;
    if (auto home = home_dir(); !home.empty()) return home / ".config";
    return {};
}

std::filesystem::path app_data_base() {
    if (auto p = absolute_env("APPDATA"); !p.empty()) return p;
    if (auto p = absolute_env("XDG_DATA_HOME"); !p.empty()) return p;
    if (auto home = home_dir(); !home.empty()) return home / ".local" / "share";
    // No usable home at all (a stripped-down service account): keep the data
    // in a per-user folder rather than in the current folder.
    return std::filesystem::path("/tmp") / ("kelno-" + std::to_string(getuid()));
}

std::vector<KnownFolder> known_user_folders() {
    const std::filesystem::path home = home_dir();
    if (home.empty()) return {};
    std::optional<std::string> user_dirs;
    if (const std::filesystem::path config = config_base(); !config.empty())
        user_dirs = read_small_file(config / "user-dirs.dirs", 1u << 20);
    std::vector<KnownFolder> out;
    for (const auto& row : kKnownFolderRows) {
        std::filesystem::path dir = user_dir(row, user_dirs, home);
        // xdg-user-dirs switches a folder off by pointing it at the home folder.
        if (dir.lexically_normal() == home.lexically_normal() ||
            dir.lexically_normal() == (home / "").lexically_normal())
            continue;
        if (existing_directory(dir)) out.push_back({std::string(row.label), std::move(dir)});
    }
    return out;
}

std::optional<std::filesystem::path> normalize_folder_paths(std::string_view text) {
    std::string_view unquoted = utf8::trim(text);
    while (unquoted.starts_with('"')) unquoted.remove_prefix(1);
    while (unquoted.ends_with('"')) unquoted.remove_suffix(1);
    const std::string lowered = lower_for_labels(unquoted);
    if (lowered.empty()) return std::nullopt;
    for (auto& folder : known_user_folders()) {
        if (lower_for_labels(folder.label) == lowered) return std::move(folder.path);
    }
    std::filesystem::path candidate{std::string(unquoted)};
    if (existing_directory(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace kelno::platform
