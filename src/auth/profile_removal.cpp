/*
 * Removes profile folders without following symbolic links. Each removal walks the tree through
 * descriptors with openat and unlinkat, so a link inside a profile is unlinked and never entered.
 * remove_profile_dir checks that a profile is a real folder directly under <root>/users and
 * renames it to a ".deleting-" name, which delete_account can rename back or remove with
 * remove_tree. sweep_leftover_profiles clears guest folders other than the active guest's and any
 * ".deleting-" folders left behind.
 */
#include "auth/profile_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/paths.hpp"
#include "core/session_store.hpp"
#include "foundation/logging.hpp"

namespace kelno::auth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kelno_lib::auth";
constexpr std::string_view kDeletingPrefix = ".deleting-";

// Owns a DIR* and closes it once, which also closes the descriptor fdopendir took; copying is
// deleted so it is never closed twice.
class DirHandle {
public:
    explicit DirHandle(DIR* d) : d_(d) {}
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() {
        if (d_) ::closedir(d_);
    }
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

// The names in an open folder (without "." and ".."); errno on failure.
int list_names(int dir_fd, std::vector<std::string>& names) {
    // fdopendir takes over the descriptor it is given: hand it a copy.
    int fd = ::dup(dir_fd);
    if (fd < 0) return errno;
    DirHandle dir(::fdopendir(fd));
    if (!dir.get()) {
        int err = errno;
        ::close(fd);
        return err;
    }
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // and a nonzero errno afterwards is the error; the names read so far stay in names either way.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    return errno;
}

// Removes the entry `name` of the folder `parent_fd`, descending into real
// folders only. 0 or errno.
int remove_entry_at(int parent_fd, const char* name) {
    // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a file fail with ENOTDIR;
    // ENOENT means the entry is already gone and counts as success.
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        // A file or a link (to anything): remove the entry itself.
        if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    std::vector<std::string> names;
    int err = list_names(fd, names);
    // The loop stops after the first failure, a failed listing included, but the folder descriptor
    // is still closed.
    for (const auto& child : names) {
        if (err != 0) break;
        err = remove_entry_at(fd, child.c_str());
    }
    ::close(fd);
    if (err != 0) return err;
    // The folder is removed only once it is empty, and an ENOENT here also counts as done.
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Opens a folder of the data root without following a link in its last step.
int open_real_dir(const fs::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the entries of `dir` that `pick` selects; logs what fails.
template <class Pick>
void sweep_folder(const fs::path& dir, Pick pick) {
    int fd = open_real_dir(dir);
    if (fd < 0) {
        if (errno != ENOENT) {
            log::warn(kLogTarget, "папка не проверена при уборке профилей",
                      {{"path", dir.string()}, {"error", os_error_text(errno)}});
        }
        return;
    }
    std::vector<std::string> names;
    // A failed listing is logged, but the names read before it are still swept.
    if (int err = list_names(fd, names); err != 0) {
        log::warn(kLogTarget, "папка не прочитана при уборке профилей",
                  {{"path", dir.string()}, {"error", os_error_text(err)}});
    }
    for (const auto& name : names) {
        if (!pick(name)) continue;
        if (int err = remove_entry_at(fd, name.c_str()); err != 0) {
            log::warn(kLogTarget, "не удалось убрать оставшуюся папку профиля",
                      {{"path", (dir / name).string()}, {"error", os_error_text(err)}});
        }
    }
    ::close(fd);
}

}  // namespace

Status remove_tree(const fs::path& path) {
    fs::path parent = path.parent_path();
    // Example: "/d/guest-sessions/g1" opens "/d/guest-sessions" and removes its entry "g1"; a bare
    // "g1" uses the current folder.
    if (parent.empty()) parent = ".";
    const fs::path name = path.filename();
    // A path ending in "/" has an empty file name and is refused, as are "." and "..".
    if (name.empty() || name == "." || name == "..") return fail(os_error_text(EINVAL));
    // The parent is opened following links; only the named entry and what lies below it are walked
    // without following them. A missing parent counts as nothing to remove.
    int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
        if (errno == ENOENT) return {};
        return fail(os_error_text(errno));
    }
    int err = remove_entry_at(parent_fd, name.c_str());
    ::close(parent_fd);
    if (err != 0) return fail(os_error_text(err));
    return {};
}

Result<std::optional<fs::path>> remove_profile_dir(const fs::path& profile, const fs::path& root,
                                                   const std::string& user_id) {
    struct stat st {};
    // lstat, not stat, so a link in the profile's place is refused rather than followed.
    if (::lstat(profile.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<fs::path>();
        return fail(with_os_error("не удалось проверить папку профиля: ", errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("папка профиля является ссылкой или не является каталогом; удаление остановлено");
    }
    const fs::path users = root / "users";
    if (::lstat(users.c_str(), &st) != 0) {
        return fail(with_os_error("не удалось проверить каталог пользователей: ", errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("каталог пользователей является ссылкой или не является каталогом");
    }
    std::error_code ec;
    const fs::path users_real = fs::canonical(users, ec);
    if (ec) return fail(with_os_error("каталог пользователей недоступен: ", ec));
    const fs::path profile_real = fs::canonical(profile, ec);
    if (ec) return fail(with_os_error("папка профиля недоступна: ", ec));
    // Both paths are resolved first, so a profile that resolves outside users, or nested deeper
    // inside it, is refused before anything moves.
    if (profile_real.parent_path() != users_real) {
        return fail("папка профиля находится вне каталога пользователей");
    }
    // The user id and a random token make the name unique, and the leading ".deleting-" is what
    // the sweep looks for.
    const fs::path moved = users / (std::string(kDeletingPrefix) + user_id + "-" + random_token());
    if (::rename(profile.c_str(), moved.c_str()) != 0) {
        return fail(with_os_error("не удалось подготовить приватные данные к удалению: ", errno));
    }
    return std::optional<fs::path>(moved);
}

void sweep_leftover_profiles(const SessionStore& sessions) {
    const fs::path root = app_data_root();
    std::string active_guest;
    if (auto active = sessions.active(); active && active->session.guest) {
        active_guest = active->session.user_id.value();
    }
    // When no guest is signed in, every entry of guest-sessions is removed; otherwise the entry
    // named by the active guest's id is kept.
    sweep_folder(root / "guest-sessions", [&](const std::string& name) { return name != active_guest; });
    sweep_folder(root / "users", [](const std::string& name) { return name.starts_with(kDeletingPrefix); });
}

}  // namespace kelno::auth
