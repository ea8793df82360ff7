#include "platform/sandbox.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>

#include "platform/pipe_reader.hpp"

namespace kelno::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProbeTimeout{5000};

void add(std::vector<std::string>& argv, std::initializer_list<std::string> items) {
    argv.insert(argv.end(), items);
}

// The system part of the sandbox, shared by every run and by the probe.
std::vector<std::string> base_arguments(bool allow_network) {
    std::vector<std::string> argv = {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop",
                                     "ALL"};
    if (allow_network) argv.push_back("--share-net");
    std::error_code ec;
    for (const char* dir : {"/usr", "/etc"}) {
        if (fs::is_directory(dir, ec)) add(argv, {"--ro-bind", dir, dir});
    }
    for (const char* entry : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        const auto st = fs::symlink_status(entry, ec);
        if (fs::is_symlink(st)) {
            const auto target = fs::read_symlink(entry, ec);
            if (!ec) add(argv, {"--symlink", target.string(), entry});
        } else if (fs::is_directory(st)) {
            add(argv, {"--ro-bind", entry, entry});
        }
    }
    add(argv, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    if (allow_network) {
        // A resolver configuration that links out of /etc (systemd-resolved).
        const auto resolv = fs::canonical("/etc/resolv.conf", ec);
        if (!ec && !resolv.string().starts_with("/etc/")) {
            add(argv, {"--ro-bind-try", resolv.string(), resolv.string()});
        }
    }
    return argv;
}

void bind_program_folders(std::vector<std::string>& argv, const fs::path& program) {
    const fs::path dir = program.parent_path();
    if (dir.empty() || dir == dir.root_path()) return;
    const fs::path above = dir.parent_path();
    if (!above.empty() && above != above.root_path())
        add(argv, {"--ro-bind", above.string(), above.string()});
    add(argv, {"--ro-bind", dir.string(), dir.string()});
}

std::mutex g_probe_mutex;
std::set<std::string> g_probe_ok;

}  // namespace

Result<ProcessSpec> sandbox_command(const SandboxSpec& spec) {
    std::error_code ec;
    const fs::path program = fs::absolute(spec.program, ec).lexically_normal();
    if (ec) return fail(os_error_text(ec.value()));
    if (::access(program.c_str(), X_OK) != 0) return fail(os_error_text(errno));
    const fs::path real_program = fs::canonical(program, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const fs::path work = fs::absolute(spec.working_dir, ec).lexically_normal();
    if (ec) return fail(os_error_text(ec.value()));
    if (!fs::is_directory(work, ec)) return fail(os_error_text(ec ? ec.value() : ENOTDIR));

    std::vector<std::string> argv = base_arguments(spec.allow_network);
    bind_program_folders(argv, program);
    if (real_program != program) bind_program_folders(argv, real_program);
    for (const auto& extra : spec.read_only) {
        const fs::path p = fs::absolute(extra, ec).lexically_normal();
        if (!ec && p != p.root_path()) add(argv, {"--ro-bind-try", p.string(), p.string()});
    }
    add(argv, {"--bind", work.string(), work.string(), "--chdir", work.string(), "--", program.string()});
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());

    ProcessSpec out;
    out.program = spec.bwrap;
    out.args = std::move(argv);
    out.cwd = work;
    return out;
}

Status check_sandbox_available(const fs::path& bwrap, bool allow_network) {
    const std::string key = bwrap.string() + (allow_network ? "|net" : "|");
    {
        std::lock_guard lock(g_probe_mutex);
        if (g_probe_ok.contains(key)) return {};
    }
    ProcessSpec probe;
    probe.program = bwrap;
    probe.args = base_arguments(allow_network);
    add(probe.args, {"--", ::access("/usr/bin/true", X_OK) == 0 ? "/usr/bin/true" : "/bin/true"});
    probe.stderr_mode = Stdio::pipe;
    KELNO_ASSIGN_OR_RETURN(auto child, spawn_process(probe));
    auto ended = child.wait_for(kProbeTimeout);
    if (!ended || !*ended) {
        child.kill_group();
        child.kill();
        return fail(ended ? std::string("bwrap не ответил") : ended.error());
    }
    const CappedOutput said = read_pipe_capped(child.take_stderr(), 4096);
    if ((*ended)->code != 0) {
        std::string text = said.text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
        if (text.empty()) text = "bwrap завершился с кодом " + std::to_string((*ended)->code);
        return fail(text);
    }
    std::lock_guard lock(g_probe_mutex);
    g_probe_ok.insert(key);
    return {};
}

}  // namespace kelno::platform
