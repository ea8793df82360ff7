#pragma once
// The application sandbox: a child that sees only what its run needs and, by
// default, no network. It is built with bubblewrap ("bwrap"):
//   (Process-wide: the cache of which bwrap set-ups this machine can run,
//   a fact about the machine, filled once per set-up.)
//
//   --unshare-all            new user, mount, pid, network, IPC, UTS and cgroup
//                            namespaces (no network unless it is allowed: then
//                            --share-net, and the resolver configuration)
//   --die-with-parent        the sandbox ends with the bwrap process that
//                            started it; with the pid namespace, ending bwrap
//                            ends every process in the sandbox
//   --new-session            no access to this program's terminal
//   --cap-drop ALL           no capabilities, also when this program is root
//   read-only                the system: /usr, /etc and the /bin, /sbin and
//                            /lib* entries as they are (links stay links)
//   read-only                the program's folder and the folder above it
//                            (never "/"), the same for the file a linked
//                            program resolves to, and the extra folders asked for
//   read-write               the working folder, which is also the current one
//   fresh                    /proc, a minimal /dev, an empty /tmp
//
// Everything else of the file system, the user's home and data included, does
// not exist inside. The child keeps this program's environment.

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "platform/process.hpp"

namespace kelno::platform {

struct SandboxSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    bool allow_network = false;
    std::vector<std::filesystem::path> read_only;  // further folders the run reads
    std::filesystem::path bwrap = "bwrap";         // a path or a name looked up in PATH
};

// The bwrap command for `spec` (streams, environment and the rest of the
// ProcessSpec left at their defaults for the caller to set). Errors: the
// program or the working folder missing, as the system's cause.
Result<ProcessSpec> sandbox_command(const SandboxSpec& spec);

// Whether bwrap can build a sandbox on this machine (it may be missing, or the
// kernel may refuse it the namespaces). Runs a minimal sandbox once; a success
// is remembered for the rest of the program's run. The error is the cause:
// the start error, or what bwrap wrote.
Status check_sandbox_available(const std::filesystem::path& bwrap, bool allow_network);

}  // namespace kelno::platform
