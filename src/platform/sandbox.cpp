#include "platform/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/file_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/pipe_reader.hpp"

extern char** environ;

namespace kelno::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProbeTimeout{5000};

// The sandbox's own identity, home and temporary folder.
constexpr unsigned kSandboxId = 1000;
// The id the kernel shows for an id not mapped into the user namespace.
constexpr unsigned kOverflowId = 65534;
constexpr const char* kSandboxHome = "/tmp/home";
constexpr const char* kSandboxTmp = "/tmp";
constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin";

// What of /etc a run may need. Nothing else of it is inside.
constexpr const char* kEtcEntries[] = {
    // name resolution
    "resolv.conf", "hosts", "nsswitch.conf", "host.conf", "gai.conf", "services", "protocols",
    // certificates and the TLS configuration (never ssl/private or pki/tls/private)
    "ssl/certs", "ssl/openssl.cnf", "ca-certificates", "ca-certificates.conf", "pki/ca-trust",
    "pki/tls/certs", "pki/tls/cert.pem", "pki/tls/openssl.cnf", "crypto-policies",
    // locale and time zone
    "locale.alias", "localtime", "timezone",
    // the dynamic linker
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d",
    // the links behind system programs (/usr/bin/awk -> /etc/alternatives/awk)
    "alternatives",
    // fonts, for the tools that render documents
    "fonts"};

void add(std::vector<std::string>& argv, std::initializer_list<std::string> items) {
    argv.insert(argv.end(), items);
}

// An absolute, normal path without a trailing separator.
fs::path normal(const fs::path& p) {
    fs::path out = p.lexically_normal();
    if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
    return out;
}

// Whether `p` is `base` or lies beneath it (both normal).
bool within(const fs::path& p, const fs::path& base) {
    auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end();
}

// Whether binding `p` would bring in what no run may see: /etc beyond the
// selection above, or /root, /home or this program's home as a whole.
bool too_wide(const fs::path& p) {
    if (within(p, "/etc")) return true;
    for (const fs::path& private_place : {fs::path("/root"), fs::path("/home"), normal(home_dir())}) {
        if (!private_place.empty() && within(private_place, p)) return true;
    }
    return false;
}

// too_wide for `p` and for what it resolves to (bwrap follows links).
bool too_wide_resolved(const fs::path& p) {
    if (too_wide(p)) return true;
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    return !ec && too_wide(real);
}

// One entry of /etc: a file or folder is bound as it is; a link stays a link,
// with what it points to bound at that place unless /usr holds it already
// (a resolver configuration kept in /run, say). Missing entries are left out.
void bind_etc_entry(std::vector<std::string>& argv, const fs::path& entry) {
    std::error_code ec;
    const auto st = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(st)) return;
    if (!fs::is_symlink(st)) {
        add(argv, {"--ro-bind-try", entry.string(), entry.string()});
        return;
    }
    const fs::path text = fs::read_symlink(entry, ec);
    if (ec) return;
    const fs::path real = fs::canonical(entry, ec);
    if (ec) return;  // dangling
    if (!within(real, "/etc") && too_wide(real)) return;
    const fs::path points_to = normal(entry.parent_path() / text);
    add(argv, {"--symlink", text.string(), entry.string()});
    if (!within(points_to, "/usr")) add(argv, {"--ro-bind-try", real.string(), points_to.string()});
}

// ---- passwd and group inside ------------------------------------------------

// The accounts the child can name: the sandbox's id, this program's own id
// (which the child keeps where user namespaces are refused) and the overflow
// id the kernel shows for every id not mapped into the namespace.
std::string passwd_stub() {
    const std::string line_tail = std::string(":Kelno sandbox:") + kSandboxHome + ":/bin/sh\n";
    std::string out =
        "sandbox:x:" + std::to_string(kSandboxId) + ":" + std::to_string(kSandboxId) + line_tail;
    if (::geteuid() != kSandboxId && ::geteuid() != kOverflowId) {
        out += (::geteuid() == 0 ? "root" : "user") + std::string(":x:") + std::to_string(::geteuid()) + ":" +
               std::to_string(::getegid()) + line_tail;
    }
    const std::string overflow = std::to_string(kOverflowId);
    return out + "nobody:x:" + overflow + ":" + overflow + ":nobody:/nonexistent:/usr/sbin/nologin\n";
}

std::string group_stub() {
    std::string out = "sandbox:x:" + std::to_string(kSandboxId) + ":\n";
    if (::getegid() != kSandboxId && ::getegid() != kOverflowId) {
        out +=
            (::getegid() == 0 ? "root" : "user") + std::string(":x:") + std::to_string(::getegid()) + ":\n";
    }
    return out + "nogroup:x:" + std::to_string(kOverflowId) + ":\n";
}

std::mutex g_stubs_mutex;
fs::path g_stubs_dir;  // empty until written

// The folder "kelno-sandbox-<uid>" in the runtime folder (else the temporary
// one) with the two files in it. It must be this program's own folder that
// nobody else can write; otherwise, or when writing fails, the answer is
// empty and the child runs without names for its ids.
fs::path account_stubs() {
    std::lock_guard lock(g_stubs_mutex);
    std::error_code ec;
    if (!g_stubs_dir.empty() && fs::exists(g_stubs_dir / "passwd", ec) &&
        fs::exists(g_stubs_dir / "group", ec)) {
        return g_stubs_dir;
    }
    fs::path base = absolute_env("XDG_RUNTIME_DIR");
    if (base.empty()) base = fs::temp_directory_path(ec);
    if (ec || base.empty()) return {};
    const fs::path dir = base / ("kelno-sandbox-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return {};
    if (!atomic_write_file(fd.get(), "passwd", passwd_stub()) ||
        !atomic_write_file(fd.get(), "group", group_stub())) {
        return {};
    }
    g_stubs_dir = dir;
    return dir;
}

// ---- the arguments ----------------------------------------------------------

// The system part of the sandbox, shared by every run and by the probe.
std::vector<std::string> base_arguments(bool allow_network, bool own_user) {
    std::vector<std::string> argv = {"--unshare-all"};
    if (allow_network) argv.push_back("--share-net");
    if (own_user) {
        const std::string id = std::to_string(kSandboxId);
        add(argv, {"--unshare-user", "--uid", id, "--gid", id});
    }
    add(argv, {"--die-with-parent", "--new-session", "--cap-drop", "ALL"});
    std::error_code ec;
    if (fs::is_directory("/usr", ec)) add(argv, {"--ro-bind", "/usr", "/usr"});
    for (const char* entry : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        const auto st = fs::symlink_status(entry, ec);
        if (fs::is_symlink(st)) {
            const auto target = fs::read_symlink(entry, ec);
            if (!ec) add(argv, {"--symlink", target.string(), entry});
        } else if (fs::is_directory(st)) {
            add(argv, {"--ro-bind", entry, entry});
        }
    }
    add(argv, {"--dir", "/etc"});
    for (const char* name : kEtcEntries) bind_etc_entry(argv, fs::path("/etc") / name);
    if (const fs::path stubs = account_stubs(); !stubs.empty()) {
        add(argv, {"--ro-bind-try", (stubs / "passwd").string(), "/etc/passwd", "--ro-bind-try",
                   (stubs / "group").string(), "/etc/group"});
    }
    add(argv, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", kSandboxTmp, "--dir", kSandboxHome});
    return argv;
}

// Binds the program's folder and the one above it (/usr is there already); the
// folder above is left out when it is too wide. False when the program's own
// folder is.
bool bind_program_folders(std::vector<std::string>& argv, const fs::path& program) {
    const fs::path dir = program.parent_path();
    if (dir.empty() || dir == dir.root_path() || within(dir, "/usr")) return true;
    if (too_wide_resolved(dir)) return false;
    const fs::path above = dir.parent_path();
    if (!above.empty() && above != above.root_path() && !too_wide_resolved(above))
        add(argv, {"--ro-bind", above.string(), above.string()});
    add(argv, {"--ro-bind", dir.string(), dir.string()});
    return true;
}

std::mutex g_probe_mutex;
std::map<std::string, SandboxSupport> g_probe_ok;

// Runs `true` in the base sandbox; the error is the start error or the first
// line bwrap wrote. `refused` tells the second kind: bwrap ran and gave up.
Status probe(const fs::path& bwrap, bool allow_network, bool own_user, bool& refused) {
    refused = false;
    ProcessSpec spec;
    spec.program = bwrap;
    spec.args = base_arguments(allow_network, own_user);
    add(spec.args,
        {"--remount-ro", "/", "--", ::access("/usr/bin/true", X_OK) == 0 ? "/usr/bin/true" : "/bin/true"});
    spec.clear_env = true;
    spec.env = confined_environment({}, kSandboxHome, kSandboxTmp);
    spec.stderr_mode = Stdio::pipe;
    KELNO_ASSIGN_OR_RETURN(auto child, spawn_process(spec));
    auto ended = child.wait_for(kProbeTimeout);
    if (!ended || !*ended) {
        child.kill_group();
        child.kill();
        return fail(ended ? std::string("bwrap не ответил") : ended.error());
    }
    const CappedOutput said = read_pipe_capped(child.take_stderr(), 4096);
    if ((*ended)->code == 0) return {};
    refused = true;
    std::string text = said.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    if (text.empty()) text = "bwrap завершился с кодом " + std::to_string((*ended)->code);
    return fail(text);
}

}  // namespace

std::vector<EnvChange> confined_environment(const std::vector<EnvChange>& changes, const std::string& home,
                                            const std::string& tmp) {
    std::vector<EnvChange> out;
    auto put = [&](std::string_view name, std::optional<std::string> value) {
        for (auto& e : out) {
            if (e.name == name) {
                e.value = std::move(value);
                return;
            }
        }
        out.push_back({std::string(name), std::move(value)});
    };
    const char* path = std::getenv("PATH");
    put("PATH", std::string(path != nullptr && *path != '\0' ? path : kSystemPath));
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        if (name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_")) {
            put(name, std::string(entry.substr(eq + 1)));
        }
    }
    if (!home.empty()) put("HOME", home);
    if (!tmp.empty()) put("TMPDIR", tmp);
    for (const auto& c : changes) put(c.name, c.value);
    std::erase_if(out, [](const EnvChange& e) { return !e.value; });
    return out;
}

Result<ProcessSpec> sandbox_command(const SandboxSpec& spec) {
    std::error_code ec;
    const fs::path program = normal(fs::absolute(spec.program, ec));
    if (ec) return fail(os_error_text(ec.value()));
    if (::access(program.c_str(), X_OK) != 0) return fail(os_error_text(errno));
    const fs::path real_program = fs::canonical(program, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path work = normal(fs::absolute(spec.working_dir, ec));
    if (ec) return fail(os_error_text(ec.value()));
    if (!fs::is_directory(work, ec)) return fail(os_error_text(ec ? ec.value() : ENOTDIR));
    if (too_wide_resolved(work)) return fail(os_error_text(EACCES));

    std::vector<std::string> argv = base_arguments(spec.allow_network, spec.own_user);
    if (!bind_program_folders(argv, program)) return fail(os_error_text(EACCES));
    if (real_program != program && !bind_program_folders(argv, real_program))
        return fail(os_error_text(EACCES));
    for (const auto& extra : spec.read_only) {
        const fs::path p = normal(fs::absolute(extra, ec));
        if (!ec && !too_wide_resolved(p)) add(argv, {"--ro-bind-try", p.string(), p.string()});
    }
    add(argv, {"--bind", work.string(), work.string(), "--remount-ro", "/", "--chdir", work.string(), "--",
               program.string()});
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());

    ProcessSpec out;
    out.program = spec.bwrap;
    out.args = std::move(argv);
    out.cwd = work;
    out.clear_env = true;
    out.env = confined_environment(spec.env, kSandboxHome, kSandboxTmp);
    return out;
}

Result<SandboxSupport> check_sandbox_available(const fs::path& bwrap, bool allow_network) {
    const std::string key = bwrap.string() + (allow_network ? "|net" : "|");
    {
        std::lock_guard lock(g_probe_mutex);
        if (const auto it = g_probe_ok.find(key); it != g_probe_ok.end()) return it->second;
    }
    SandboxSupport support;
    bool refused = false;
    if (auto own = probe(bwrap, allow_network, true, refused); !own) {
        // The kernel may refuse bwrap a user namespace (root in a container);
        // the sandbox is then built without one. A bwrap that did not start or
        // did not answer is no reason to give up the sandbox's own id.
        if (!refused) return fail(own.error());
        if (auto plain = probe(bwrap, allow_network, false, refused); !plain) return fail(plain.error());
        support.own_user = false;
    }
    std::lock_guard lock(g_probe_mutex);
    g_probe_ok.emplace(key, support);
    return support;
}

}  // namespace kelno::platform
