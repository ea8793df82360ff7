#pragma once
// Other model servers on this machine: TabbyAPI installs in the local engines
// folder, and OpenAI-compatible servers answering on their usual ports on
// 127.0.0.1. The catalog only looks: it starts nothing and writes nothing,
// and every scan looks at the folders, files and ports afresh.
//
// The TabbyAPI files read (never written) are `config.yml` (port,
// model_name, max_seq_len) and `api_tokens.yml` (api_key) in the install
// folder, through a minimal reader of "key: value" lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace kelno::profile {
struct Hardware;
}  // namespace kelno::profile

namespace kelno::engine {

// One row of the catalog.
struct LocalEngine {
    std::string id;
    std::string name;
    std::string kind;  // "openai" (found by its port) or "external" (a TabbyAPI install)
    bool installed = false;
    bool running = false;
    std::optional<std::string> url;
    std::optional<std::string> model;
    std::optional<std::uint32_t> context;
    std::optional<std::string> launch;  // full path of the install's start script
    std::optional<std::string> folder;  // full path of the install folder
    bool api_key_available = false;
    std::vector<std::string> notes;  // short remarks for the user
};

// A server found by its port; its base address is "http://127.0.0.1:<port><path>".
struct PortServer {
    std::string_view id;
    std::string_view name;
    std::uint16_t port;
    std::string_view path;
};

// vLLM, SGLang, Ollama, LM Studio and AMD Lemonade on their usual ports, in
// probing order.
std::span<const PortServer> local_port_servers();

// A TabbyAPI install looked for under the local engines folder.
struct TabbyInstall {
    std::string_view id;
    std::string_view name;
    std::string_view folder;  // under the local engines folder
    std::string_view script;  // start script inside the install folder
    std::string_view default_model;
    std::uint16_t default_port;
};

// The ExLlamaV3 and ExLlamaV2 installs, in the order they are looked for.
std::span<const TabbyInstall> tabbyapi_installs();

// Context size of a TabbyAPI install whose max_seq_len is missing or invalid.
inline constexpr std::uint32_t kTabbyDefaultContext = 40960;

// What one scan looks at; the defaults are the machine's own.
struct LocalScanOptions {
    std::filesystem::path ai_dir;  // the local engines folder (ai_dir())
    std::vector<PortServer> servers{local_port_servers().begin(), local_port_servers().end()};
    bool amd_machine = false;  // lists a not-running Lemonade row (amd_machine())
    std::chrono::milliseconds connect_limit{250};
    std::chrono::milliseconds model_list_limit{450};
};

// The local engines folder: $KELNO_AI_DIR (trimmed) when it names a folder;
// else $XDG_DATA_HOME/AI (~/.local/share/AI) when that folder exists; else
// $HOME/AI unchecked ("AI" in the working folder without a home folder).
std::filesystem::path ai_dir();

// Whether the machine has an AMD GPU or a Ryzen AI processor.
bool amd_machine(const profile::Hardware& hw);

// The TabbyAPI installs, then the servers that answered on their ports (and
// the not-running Lemonade row on an AMD machine). Never fails: unreadable
// files, refused connections and odd answers only decide rows and notes.
std::vector<LocalEngine> scan_local_engines(const LocalScanOptions& options);

// The row of one TabbyAPI install under `root`, or none when its folder is
// not there. `running` asks for a connection within `connect_limit`.
std::optional<LocalEngine> read_tabbyapi_config(const std::filesystem::path& root,
                                                const TabbyInstall& install,
                                                std::chrono::milliseconds connect_limit);

// The value of the first "key: value" line of `text` whose key is `key` and
// whose value is not empty; comments from "#" on are ignored, indentation
// plays no part, surrounding double and then single quotes are dropped.
std::optional<std::string> yaml_value(std::string_view text, std::string_view key);

// Whether a TCP connection to 127.0.0.1:`port` opens within `limit` (it is
// closed at once).
bool tcp_port_open(std::uint16_t port, std::chrono::milliseconds limit);

// The api_key of the TabbyAPI install `id` under `root`. Errors:
// "неизвестный локальный движок: <id>", "не удалось прочитать <file>: <cause>",
// "в <file> нет api_key".
Result<std::string> local_engine_key(const std::filesystem::path& root, std::string_view id);

// The rows as the JSON array the page reads (keys id, name, kind, installed,
// running, url, model, context, launch, folder, apiKeyAvailable, notes).
std::string local_engines_json(const std::vector<LocalEngine>& rows);

}  // namespace kelno::engine
