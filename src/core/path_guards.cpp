#include "core/path_guards.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>

#include "core/paths.hpp"

namespace kelno {
namespace {

namespace fs = std::filesystem;

// Linux gives up on a path after 40 links; so does the resolver.
constexpr int kMaxLinks = 40;

// The service files of the data root, relative to it.
constexpr std::string_view kServiceNames[] = {
    "auth.db",
    "auth.db-wal",
    "auth.db-shm",
    "remembered-session.dpapi",
    "memory.db",
    "memory.db-wal",
    "memory.db-shm",
    "permissions.json",
    "profile.json",
    "audio.json",
    "theme.json",
    "context",
    "data/secretary.db",
    "data/secretary.db-wal",
    "data/secretary.db-shm",
};
constexpr std::string_view kServiceFolders[] = {"attachments", "skills"};

void push_components(std::deque<std::string>& todo, const fs::path& path) {
    std::deque<std::string> parts;
    for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::optional<std::string> read_link(const fs::path& link) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Whether `path` lies inside `base` (or is `base`): every component of the
// base equals the leading component of the path. Both are resolved.
bool lies_inside(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<fs::path> resolve_guarded_path(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    fs::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        absolute = cwd / path;
    }

    std::deque<std::string> todo;
    push_components(todo, absolute);
    fs::path resolved = "/";
    bool missing = false;  // a component did not exist: the rest is taken as written
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `resolved` holds no links, so its parent is the real one.
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / part;
        if (missing) {
            resolved = std::move(next);
            continue;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::nullopt;
            missing = true;
            resolved = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return std::nullopt;
            auto target = read_link(next);
            if (!target || target->empty()) return std::nullopt;
            const fs::path target_path(*target);
            if (target_path.is_absolute()) resolved = "/";
            push_components(todo, target_path);
            continue;
        }
        resolved = std::move(next);
    }
    return resolved;
}

bool is_other_user_profile_path(const fs::path& own_profile_dir, const fs::path& path) {
    const fs::path root = app_data_root();
    const auto target = resolve_guarded_path(path);
    if (!target) return false;
    for (const char* area : {"users", "guest-sessions"}) {
        const auto base = resolve_guarded_path(root / area);
        if (!base || !lies_inside(*target, *base)) continue;
        // An own profile that cannot be resolved protects nothing of its own.
        const auto own = resolve_guarded_path(own_profile_dir);
        return !own || !lies_inside(*target, *own);
    }
    return false;
}

bool is_account_service_path(const fs::path& path) {
    const auto target = resolve_guarded_path(path);
    const auto root = resolve_guarded_path(app_data_root());
    if (!target || !root) return false;
    for (std::string_view name : kServiceNames) {
        const auto service = resolve_guarded_path(*root / name);
        if (!service) continue;
        // Existing or about to be created; a hard link elsewhere is the same file.
        if (*service == *target || same_file(*service, *target)) return true;
    }
    for (std::string_view folder : kServiceFolders) {
        const auto base = resolve_guarded_path(*root / folder);
        if (base && lies_inside(*target, *base)) return true;
    }
    return false;
}

}  // namespace kelno
