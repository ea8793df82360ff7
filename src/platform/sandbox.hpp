#pragma once
// The application sandbox: a child that sees only what its run needs, runs
// under an unprivileged id of its own and, by default, has no network. It is
// built with bubblewrap ("bwrap"):
//
//   --unshare-all            new user, mount, pid, network, IPC, UTS and cgroup
//                            namespaces (no network unless it is allowed: then
//                            --share-net)
//   --unshare-user           the child runs as uid/gid 1000 ("sandbox") in a
//   --uid 1000 --gid 1000    user namespace of its own, also when this program
//                            is root; where the kernel refuses bwrap user
//                            namespaces (root in some containers) the child
//                            keeps this program's id, without capabilities
//   --die-with-parent        the sandbox ends with the bwrap process that
//                            started it; with the pid namespace, ending bwrap
//                            ends every process in the sandbox
//   --new-session            no access to this program's terminal
//   --cap-drop ALL           no capabilities, also when this program is root
//   read-only                /usr and the /bin, /sbin and /lib* entries as
//                            they are (links stay links)
//   read-only                a selection of /etc: name resolution,
//                            certificates, locale and time zone, the dynamic
//                            linker's cache, the program links of
//                            /etc/alternatives and the font configuration;
//                            passwd and group name only the sandbox's ids.
//                            Nothing else of /etc (shadow passwords, keys,
//                            the system's accounts) and never /root
//   read-only                the program's folder and the folder above it,
//                            the same for the file a linked program resolves
//                            to, and the extra folders asked for; none of them
//                            may bring in /etc, /root, /home or this program's
//                            home as a whole (the folder above is then left
//                            out, an extra folder ignored)
//   read-write               the working folder, which is also the current one
//   fresh                    /proc, a minimal /dev, an empty /tmp with the
//                            sandbox's home /tmp/home in it
//   --remount-ro /           the rest of the tree cannot be written
//
// Everything else of the file system, the user's home and data included, does
// not exist inside. The environment is an allow-list (confined_environment):
// tokens and keys of this program's environment never reach the child (bwrap
// adds PWD, the working folder). It is handed to bwrap as its own environment,
// not as --setenv arguments, so that no value shows in the process list.
//
// Process-wide: the cache of which bwrap set-ups this machine can run (a fact
// about the machine, filled once per set-up) and the folder of the passwd and
// group files shown inside (written once per run, shared by every sandbox).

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
    // Set over the allowed names (confined_environment); a change without a
    // value leaves the name out.
    std::vector<EnvChange> env;
    // Whether the child runs under the sandbox's own id in a user namespace;
    // off only where check_sandbox_available says this machine cannot.
    bool own_user = true;
};

// What bwrap can build on this machine.
struct SandboxSupport {
    // False where bwrap cannot create a user namespace here: the child then
    // keeps this program's id.
    bool own_user = true;
};

// The bwrap command for `spec`, its environment included (streams and the
// rest of the ProcessSpec left at their defaults for the caller to set).
// Errors: the program or the working folder missing, as the system's cause;
// a working folder, or a program folder, that would bring in /etc, /root,
// /home or this program's home as a whole: "Permission denied (os error 13)".
Result<ProcessSpec> sandbox_command(const SandboxSpec& spec);

// Whether bwrap can build a sandbox on this machine (it may be missing, or the
// kernel may refuse it the namespaces), and with which identity. Runs a
// minimal sandbox (two where user namespaces are refused); a success is
// remembered for the rest of the program's run. The error is the cause: the
// start error, or what bwrap wrote.
Result<SandboxSupport> check_sandbox_available(const std::filesystem::path& bwrap, bool allow_network);

// The environment of a confined child, as the changes over an empty one
// (ProcessSpec::clear_env): PATH (a system one when this program has none),
// LANG, LANGUAGE, LC_* and TZ as this program has them, `home` and `tmp` as
// HOME and TMPDIR (left out when empty), then `changes` applied in order.
// Nothing else of this program's environment reaches the child.
std::vector<EnvChange> confined_environment(const std::vector<EnvChange>& changes, const std::string& home,
                                            const std::string& tmp);

}  // namespace kelno::platform
