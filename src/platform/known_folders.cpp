#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelno::platform {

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

}  // namespace kelno::platform
