#pragma once
// One running llama.cpp chat server (the "sidecar") as the program holds it,
// its log of recent output lines, and what the rest of the program does with
// the held server: notice that it ended by itself, ask whether it runs, stop
// it.
//
// Every server is started with an API key of its own (a fresh random one,
// handed to it through a private key file, never on its command line), so
// that no other program or web page on this machine can use the model; every
// request Kelno sends it carries "Authorization: Bearer <key>".
//
// Dropping a SidecarProcess ends the server and waits until it has ended,
// then removes its key folder. The reader threads of its output end on their
// own when the pipes close.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/offload.hpp"
#include "engine/state.hpp"
#include "platform/pipe_reader.hpp"
#include "platform/process.hpp"
#include "recipes/catalog.hpp"

namespace kelno::engine {

// The newest lines of a server's standard output and error, oldest first.
// Shared by the process and the two threads that read its pipes.
using SidecarLog = LogTail;

// The lines a server log keeps.
inline constexpr std::size_t kSidecarLogCap = 2000;

// The last `n` lines of `log`, oldest first (fewer when it holds fewer).
std::vector<std::string> log_tail(const SidecarLog& log, std::size_t n);

// A server log line as an error text shows it: trimmed; longer than 900
// bytes, its first 900 characters and "…"; a line of the server's logger
// without its time and level prefix ("0.00.149.145 I "); a JSON object line
// with a string "msg" member, that message with line breaks as spaces.
std::string readable_log_line(std::string_view line);

class SidecarProcess {
public:
    SidecarProcess(platform::ChildProcess child, std::shared_ptr<SidecarLog> log, std::uint16_t port,
                   std::string api_key, std::filesystem::path key_dir);
    ~SidecarProcess();
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    platform::ChildProcess child;
    recipes::Recipe recipe;                   // as the launch adjusted it
    std::string runtime;                      // "<name> (<backend>)", or "CPU"
    OffloadReport offload;                    // read from the server's log
    std::optional<std::string> runtime_note;  // a fallback that happened
    std::shared_ptr<SidecarLog> log;
    std::size_t log_cap = kSidecarLogCap;
    std::uint16_t port = 0;  // on 127.0.0.1

    // The key every request to this server must carry.
    const std::string& api_key() const { return api_key_; }
    // "Authorization" and "Bearer <key>".
    std::pair<std::string, std::string> authorization() const;

private:
    std::string api_key_;
    std::filesystem::path key_dir_;
};

// A private folder holding a fresh random key in a file only this user can
// read, for one server. Removed with the server (SidecarProcess) or, when the
// server never started, with this object.
class ServerKey {
public:
    static Result<ServerKey> make();
    ServerKey(ServerKey&& other) noexcept;
    ServerKey& operator=(ServerKey&&) = delete;
    ~ServerKey();

    const std::string& key() const { return key_; }
    std::filesystem::path file() const { return dir_ / "api-key"; }
    // Hands the folder over to the server that uses it.
    std::filesystem::path release_dir() { return std::exchange(dir_, {}); }

private:
    ServerKey(std::string key, std::filesystem::path dir) : key_(std::move(key)), dir_(std::move(dir)) {}
    std::string key_;
    std::filesystem::path dir_;
};

// When the held server has ended by itself: takes it out of the state and
// answers "модель завершилась сама (код C, порт P). Последнее из журнала: T",
// T being its last `exit_lines` log lines (readable_log_line, joined with
// "; "), or "пусто". Otherwise none, and nothing changes. Does not wait.
std::optional<std::string> check_exit(SidecarState& state, const ServerLimits& limits = {});

// Whether a server is held once an exit check has run (whose report is
// dropped).
bool is_running(SidecarState& state);

// What a request to the held server needs, copied under the lock: its port
// and its key. None when no server is held.
struct SidecarEndpoint {
    std::uint16_t port = 0;
    std::string api_key;
};
std::optional<SidecarEndpoint> sidecar_endpoint(SidecarState& state);

}  // namespace kelno::engine
