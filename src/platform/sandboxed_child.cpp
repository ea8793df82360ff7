/*
 * Starts a long-lived program under confinement and owns it until it ends. spawn_sandboxed first
 * tries spawn_in_app_container, which builds a bwrap command with platform::sandbox_command and
 * starts it inside a limited job. If any step fails, spawn_in_job_object starts the program
 * directly in a limited job with a confined environment, and the first error travels back as
 * fallback_error. SandboxedChild holds the kind, the job and the child; move assignment and the
 * destructor both end the current child through release() and kill().
 */
#include "platform/sandboxed_child.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/sandbox.hpp"

namespace kelno {
namespace {

// How long kill() waits for the child after the job is terminated; the child may still be running
// when the wait runs out.
constexpr std::chrono::milliseconds kStopWait{1000};
// bwrap outside and its init inside the pid namespace run beside the program.
constexpr std::uint32_t kSandboxHelperTasks = 2;

// Used by both kinds, so the owner always gets three pipe ends, and die_with_parent and
// kill_on_drop are always set.
void pipe_all(platform::ProcessSpec& spec) {
    spec.stdin_mode = platform::Stdio::pipe;
    spec.stdout_mode = platform::Stdio::pipe;
    spec.stderr_mode = platform::Stdio::pipe;
    spec.die_with_parent = true;
    spec.kill_on_drop = true;
}

}  // namespace

std::string_view sandbox_kind_text(SandboxKind kind) {
    return kind == SandboxKind::app_container ? "appcontainer" : "job-object";
}

// Self-assignment is skipped because release() would end the very child being kept; otherwise the
// current child is ended before the other's job and child are taken.
SandboxedChild& SandboxedChild::operator=(SandboxedChild&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        job_ = std::move(other.job_);
        child_ = std::move(other.child_);
    }
    return *this;
}

SandboxedChild::~SandboxedChild() { release(); }

// Both kinds terminate the job and kill the child; the wait's result is dropped so kill() can stay
// noexcept.
void SandboxedChild::kill() noexcept {
    if (!child_.valid()) return;
    if (kind_ == SandboxKind::job_object) {
        // The tree before the job: once the child is gone, descendants that
        // left its group can no longer be found through it.
        child_.kill_tree();
    }
    job_.terminate();
    child_.kill();
    (void)child_.wait_for(kStopWait);
}

// A moved-from child is not valid, so destroying or assigning over a moved-from object does
// nothing here.
void SandboxedChild::release() noexcept {
    if (!child_.valid()) return;
    kill();
    child_ = platform::ChildProcess();  // reaps it
    job_.terminate();                   // then the job closes with `job_`
}

Result<SandboxedChild> spawn_in_app_container(const SandboxRequest& request) {
    platform::SandboxSpec spec;
    spec.program = request.program;
    spec.args = request.args;
    spec.working_dir = request.working_dir;
    spec.allow_network = request.allow_network;
    spec.read_only = request.read_only;
    spec.bwrap = request.bwrap;
    spec.env = request.env;
    auto command = platform::sandbox_command(spec);
    // Built first with the request's own_user setting, so request errors are reported before bwrap
    // is probed.
    if (!command) return fail("AppContainer не запустил процесс: " + command.error());
    auto support = platform::check_sandbox_available(request.bwrap, request.allow_network);
    if (!support) return fail("AppContainer недоступен: " + support.error());
    // When the check reports that own_user cannot be used, the command is rebuilt without it.
    if (!support->own_user) {
        spec.own_user = false;
        command = platform::sandbox_command(spec);
        if (!command) return fail("AppContainer не запустил процесс: " + command.error());
    }
    pipe_all(*command);

    platform::JobOptions options = request.job;
    options.extra_tasks += kSandboxHelperTasks;
    // A job creation error is returned as is, without the AppContainer prefix.
    KELNO_ASSIGN_OR_RETURN(auto job, platform::create_limited_job(request.limits, options));
    auto child = job.start(*command);
    if (!child) return fail("AppContainer не запустил процесс: " + child.error());
    return SandboxedChild(SandboxKind::app_container, std::move(job), std::move(*child));
}

Result<SandboxedChild> spawn_in_job_object(const SandboxRequest& request) {
    platform::ProcessSpec command;
    command.program = request.program;
    command.args = request.args;
    command.cwd = request.working_dir;
    const char* tmp = std::getenv("TMPDIR");
    command.clear_env = true;
    // An unset TMPDIR is passed on as empty text.
    command.env = platform::confined_environment(request.env, platform::home_dir().string(), tmp ? tmp : "");
    pipe_all(command);

    KELNO_ASSIGN_OR_RETURN(auto job, platform::create_limited_job(request.limits, request.job));
    auto child = job.start(command);
    if (!child) return fail("не удалось запустить процесс: " + child.error());
    return SandboxedChild(SandboxKind::job_object, std::move(job), std::move(*child));
}

Result<ConfinedStart> spawn_sandboxed(const SandboxRequest& request) {
    auto strong = spawn_in_app_container(request);
    if (strong) return ConfinedStart{std::move(*strong), {}};
    // When the job-object start fails as well, only its error is returned and the sandbox error is
    // dropped.
    KELNO_ASSIGN_OR_RETURN(auto weak, spawn_in_job_object(request));
    return ConfinedStart{std::move(weak), std::move(strong.error())};
}

}  // namespace kelno
