#pragma once
// The sweeper of orphaned web helper processes. WebKit runs every page in
// helper processes ("WebKitWebProcess", "WebKitNetworkProcess") started by
// the window program. When the program ends abnormally they can stay behind;
// the sweeper ends them once at start-up and then every 30 seconds.
// One sweeper per process (started once, process-wide): the helpers belong to
// the process, not to an application object or an account.
//
// Only helpers that this program started are ever touched. The program marks
// itself before WebKit starts (mark_webview_helpers): the variable
// KELNO_WEBVIEW_OWNER in its environment names it by process id and start
// time, and the helpers inherit it. A marked helper is orphaned when the
// process it names is no longer running (the id gone, or taken by a process
// that started later) and it was not started by another process that carries
// the same mark (a browser that a link opened, say). On Linux an orphan is
// re-parented to init or a subreaper, so its parent id says nothing by itself.
// Processes of other users are never looked at.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace kelno {

inline constexpr std::string_view kWebviewOwnerVariable = "KELNO_WEBVIEW_OWNER";

// The mark naming the process `pid`: "<pid>:<start time in clock ticks since
// boot>", or none when the process cannot be read.
std::optional<std::string> webview_owner_mark(pid_t pid);

// Puts this process's mark into its environment, so that every web helper
// started from here on inherits it. Call it before any thread starts (it
// changes the environment); a failure is a panic.
void mark_webview_helpers();

// One running process as a sweep sees it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::uint64_t start_time = 0;        // clock ticks since boot
    uid_t uid = static_cast<uid_t>(-1);  // real user id; read only where needed
    std::string name;                    // file name of its executable; empty when unreadable
    std::optional<std::string> owner;    // its KELNO_WEBVIEW_OWNER, when read and set
};

// The running processes. The owner mark is read only where a sweep needs it:
// for web helpers of user `uid` and for their parents.
std::vector<ProcessEntry> process_snapshot(uid_t uid);

// The ids of the orphaned web helpers of user `uid` in `snapshot`.
std::vector<pid_t> orphaned_webviews(std::span<const ProcessEntry> snapshot, uid_t uid);

// One sweep: ends every orphaned web helper of this user (SIGKILL through a
// pidfd, after checking that the id still names the same process) and logs
// each attempt. Failures are ignored.
void sweep_orphan_webviews();

// Starts, once per process, the thread that sweeps every 30 seconds (the
// wait comes first). Fails when the thread cannot be created.
Status start_orphan_sweeper();

}  // namespace kelno
