/*
 * Reaches files only through opened folder descriptors, one plain name at a time, with O_NOFOLLOW
 * on every step beneath a base, so a link on the way fails the open instead of being followed. The
 * path helpers first split a relative path into plain components. open_folder_at then walks them
 * from a base, and stat_at, open_regular_file_at and create_file_at act on one name in the last
 * folder opened. Failures are raw errno values.
 */
#include "migration/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelno::migration {
namespace fs = std::filesystem;

// A plain name names exactly one entry in the folder given to openat.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool all_plain(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!plain_name(name)) return false;
    }
    return true;
}

// "a/b/" ends in an empty component and is refused, and so is "a/./b".
std::optional<std::vector<std::string>> plain_components(const fs::path& rel) {
    if (rel.has_root_path()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& part : rel) out.push_back(part.string());
    if (!all_plain(out)) return std::nullopt;
    return out;
}

// Compares whole components, so base "/d" does not match "/dx". Example: base "/d/" and path
// "/d/x/y" give {"x","y"}. Equal paths give an empty list.
std::optional<std::vector<std::string>> components_after(const fs::path& base, const fs::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        // A trailing separator of the base reads as an empty last component.
        if (b->empty() && std::next(b) == base.end()) break;
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    std::vector<std::string> out;
    for (; p != path.end(); ++p) out.push_back(p->string());
    return out;
}

std::optional<std::vector<std::string>> components_beneath(const fs::path& base, const fs::path& path) {
    auto out = components_after(base, path);
    if (!out || !all_plain(*out)) return std::nullopt;
    return out;
}

FsResult<UniqueFd> open_folder(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

FsResult<UniqueFd> open_folder_at(int base, const std::vector<std::string>& names) {
    // Even for an empty list the result is a fresh descriptor the caller owns, and `base` stays
    // open.
    UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(errno);
    for (const auto& name : names) {
        if (!plain_name(name)) return std::unexpected(EINVAL);
        UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(errno);
        current = std::move(next);
    }
    return current;
}

FsResult<UniqueFd> open_folder_beneath(const fs::path& root, const fs::path& folder) {
    auto names = components_beneath(root, folder);
    if (!names) return std::unexpected(EINVAL);
    auto base = open_folder(root);
    if (!base) return base;
    return open_folder_at(base->get(), *names);
}

FsResult<struct stat> stat_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return st;
}

FsResult<UniqueFd> open_regular_file_at(int dir, const std::string& name) {
    // O_NONBLOCK: a pipe put in place of the file must not hang the open.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    // The type is taken from the opened descriptor, so it describes what was really opened. A
    // folder gives EISDIR and any other non-regular file gives EINVAL.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

FsResult<UniqueFd> create_file_at(int dir, const std::string& name) {
    // O_EXCL makes the open fail if anything, a link included, already has the name, so nothing
    // existing is overwritten or followed.
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// Reads to end of file in 64 KiB steps, retrying when a signal interrupts a read.
FsResult<std::string> read_all(int fd) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace kelno::migration
