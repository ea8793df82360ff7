/*
 * Keeps the held chat server's lifetime and turns its log into error text. ServerKey::make creates
 * a private folder holding a random key file; once release_dir hands that folder to a
 * SidecarProcess, the process's destructor kills the server tree, waits for it and then removes
 * the folder. check_exit polls the held child without waiting, builds a report from its last log
 * lines through readable_log_line, and drops the process under the state's lock, which is_running
 * and sidecar_endpoint also take.
 */
#include "engine/sidecar.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/session.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

// Byte bound for a reported line; a longer line keeps this many UTF-8 characters plus an ellipsis.
constexpr std::size_t kLongestReportLine = 900;

// True only for a non-empty run of ASCII digits, so an empty piece such as the one in "1..2"
// fails.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The server logger's prefix "<m>.<ss>.<mmm>.<uuu> <L> " (L one of I, W, E,
// D), or 0 when `line` does not begin with one.
std::size_t logger_prefix(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space + 2 >= line.size()) return 0;
    const std::string_view stamp = line.substr(0, space);
    std::size_t at = 0;
    int dots = 0;
    // Each piece before a dot must be digits; the piece after the last dot is checked below.
    for (std::size_t dot; (dot = stamp.find('.', at)) != std::string_view::npos; at = dot + 1) {
        if (!digits(stamp.substr(at, dot - at))) return 0;
        ++dots;
    }
    if (dots != 3 || !digits(stamp.substr(at))) return 0;
    const char level = line[space + 1];
    if (level != 'I' && level != 'W' && level != 'E' && level != 'D') return 0;
    return line[space + 2] == ' ' ? space + 3 : 0;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Steps over whole sequences as utf8::decode measures them, so count is characters, not bytes.
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += utf8::decode(text, at).size;
    return std::string(text.substr(0, at));
}

std::string exit_code_text(const Result<std::optional<platform::ExitStatus>>& status) {
    // "?" when waiting failed or no exit status is known.
    return (status && *status) ? std::to_string((*status)->code) : "?";
}

// A private folder for one server's key: under XDG_RUNTIME_DIR (the user's
// own tmpfs) when it names an absolute folder, else the temporary folder.
Result<fs::path> make_private_dir() {
    fs::path parent;
    // Only an absolute value counts; an unset, empty or relative one falls back to the temporary
    // folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::error_code ec;
        if (fs::is_directory(runtime, ec)) parent = runtime;
    }
    if (parent.empty()) {
        std::error_code ec;
        parent = fs::temp_directory_path(ec);
        if (ec) parent = "/tmp";
    }
    std::string pattern = (parent / "kelno-llama-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder for its owner only.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
    return fs::path(pattern);
}

void remove_dir(const fs::path& dir) {
    // An empty path is the released or moved-from state, so nothing is removed.
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

std::vector<std::string> log_tail(const SidecarLog& log, std::size_t n) {
    std::vector<std::string> lines = log.lines();
    // With 10 lines and n = 4, the first 6 are erased.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

std::string readable_log_line(std::string_view line) {
    std::string text(utf8::trim(line));
    // The cut comes before the prefix is stripped, so the prefix counts toward the 900 bytes.
    if (text.size() > kLongestReportLine) text = first_characters(text, kLongestReportLine) + "…";
    if (const std::size_t prefix = logger_prefix(text); prefix > 0) text.erase(0, prefix);
    if (text.empty() || text.front() != '{') return text;
    // Any parse failure, non-object, or missing or non-string "msg" leaves the stripped text as it
    // is.
    auto node = json::parse(text);
    if (!node || node->kind != json::Kind::Object) return text;
    const json::Node* msg = node->find("msg");
    if (msg == nullptr || msg->kind != json::Kind::String) return text;
    std::string out = msg->str;
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return std::string(utf8::trim(out));
}

SidecarProcess::SidecarProcess(platform::ChildProcess child_process, std::shared_ptr<SidecarLog> server_log,
                               std::uint16_t server_port, std::string api_key, fs::path key_dir)
    : child(std::move(child_process)),
      log(std::move(server_log)),
      port(server_port),
      api_key_(std::move(api_key)),
      key_dir_(std::move(key_dir)) {}

SidecarProcess::~SidecarProcess() {
    if (child.valid()) {
        // Killing before waiting keeps the wait from blocking on a live server.
        child.kill_tree();
        (void)child.wait();
    }
    remove_dir(key_dir_);
}

std::pair<std::string, std::string> SidecarProcess::authorization() const {
    return {"Authorization", "Bearer " + api_key_};
}

Result<ServerKey> ServerKey::make() {
    KELNO_ASSIGN_OR_RETURN(fs::path dir, make_private_dir());
    ServerKey key(random_token(), dir);
    // On failure the key goes out of scope and its destructor removes the new folder.
    if (auto written = atomic_write_file(key.file(), key.key(), AtomicWrite{.mode = 0600}); !written) {
        return fail(os_error_text(written.error().error));
    }
    return key;
}

ServerKey::ServerKey(ServerKey&& other) noexcept
    : key_(std::move(other.key_)), dir_(std::exchange(other.dir_, {})) {}

ServerKey::~ServerKey() { remove_dir(dir_); }

std::optional<std::string> check_exit(SidecarState& state, const ServerLimits& limits) {
    std::shared_ptr<SidecarProcess> ended;
    std::string report;
    {
        std::lock_guard lock(state.mu);
        // No server, a failed wait or a server still running all leave the state unchanged.
        if (!state.process) return std::nullopt;
        auto status = state.process->child.try_wait();
        if (!status || !*status) return std::nullopt;
        std::string tail;
        for (const auto& line : log_tail(*state.process->log, limits.exit_lines)) {
            if (!tail.empty()) tail += "; ";
            tail += readable_log_line(line);
        }
        if (tail.empty()) tail = "пусто";
        report = "модель завершилась сама (код " + exit_code_text(status) + ", порт " +
                 std::to_string(state.process->port) + "). Последнее из журнала: " + tail;
        ended = std::move(state.process);
        // Reaped and its key removed while the lock is held: the next start
        // finds the state empty only once the old server is gone for good.
        ended.reset();
    }
    return report;
}

bool is_running(SidecarState& state) {
    // An ended server is dropped first, so it is never reported as running.
    if (check_exit(state)) return false;
    std::lock_guard lock(state.mu);
    return state.process != nullptr;
}

std::optional<SidecarEndpoint> sidecar_endpoint(SidecarState& state) {
    std::lock_guard lock(state.mu);
    if (!state.process) return std::nullopt;
    // Only the port and key are copied, because holding another reference to the process would
    // keep the server alive.
    return SidecarEndpoint{state.process->port, state.process->api_key()};
}

}  // namespace kelno::engine
