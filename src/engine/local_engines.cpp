/*
 * Builds the catalogue of other model servers on this machine by reading files and probing ports,
 * without changing anything. scan_local_engines first calls read_tabbyapi_config for each entry of
 * kTabbyInstalls under the given folder. That function reads config.yml and api_tokens.yml through
 * yaml_value and tests the port with tcp_port_open. The scan then tries a TCP connection for each
 * PortServer in the options and, when one opens, asks first_model_id for /v1/models before keeping
 * the row. local_engine_key uses the same table and reader to return one install's key, and
 * local_engines_json turns the rows into the page's array.
 */
#include "engine/local_engines.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "migration/folders.hpp"
#include "net/http_client.hpp"
#include "platform/known_folders.hpp"
#include "profile/profile.hpp"

namespace kelno::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::array kPortServers{
    PortServer{"vllm", "vLLM", 8000, ""},
    PortServer{"sglang", "SGLang", 30000, ""},
    PortServer{"ollama", "Ollama", 11434, ""},
    PortServer{"lmstudio", "LM Studio", 1234, ""},
    PortServer{"lemonade", "AMD Lemonade", 13305, "/api"},
};

// Looked for in this order, so the ExLlamaV3 row comes before the ExLlamaV2 row in a scan. The
// last two fields are used only when config.yml gives no usable model_name or port.
constexpr std::array kTabbyInstalls{
    TabbyInstall{"tabbyapi-exl3", "TabbyAPI + ExLlamaV3", "TabbyAPI", "start-llm-exl3.sh",
                 "Qwen3-14B-exl3-4.5bpw", 5001},
    TabbyInstall{"tabbyapi-exl2", "TabbyAPI + ExLlamaV2", "TabbyAPI-exl2", "start-llm.sh",
                 "Qwen3-14B-exl2-4.5bpw", 5000},
};

// Only shown in the Lemonade notes of a scan; nothing in this file sends it.
constexpr std::string_view kLemonadeKey = "quartzip";
constexpr std::string_view kLemonadeSite = "https://lemonade-server.ai";

// The path as text for the page (bytes that are not UTF-8 become U+FFFD).
std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// The error_code overloads here and in is_file turn a missing or unreadable path into false
// instead of an exception, so odd folders cannot make a scan throw.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The whole file, or the system's cause. Opened without blocking, so a FIFO
// in its place cannot hang the scan.
Result<std::string> read_file_text(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec later.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    auto text = migration::read_all(fd.get());
    if (!text) return fail(os_error_text(text.error()));
    return std::move(*text);
}

// A decimal number of type T with one optional leading "+", nothing else.
template <class T>
std::optional<T> decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // from_chars accepts no "+" itself; this check also turns away a second "+", a "-" or leading
    // spaces.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The parse must consume the whole string. Example: "+8080" gives 8080, while "80x" gives
    // none, and "70000" for uint16_t fails from_chars with result_out_of_range.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string base_url(std::uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The first model id of the server's /v1/models, without any key; none for
// any failure or answer that is not a non-empty OpenAI model list.
std::optional<std::string> first_model_id(const std::string& url, std::chrono::milliseconds limit) {
    // direct skips any proxy for the loopback address; the one limit bounds both the connect and
    // the whole exchange.
    net::ClientOptions options;
    options.direct = true;
    options.connect_timeout = limit;
    options.total_timeout = limit;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return std::nullopt;
    auto response = client->get(url + "/v1/models");
    // A non-2xx status counts the same as a transport failure: no model.
    if (!response || response->head.status < 200 || response->head.status > 299) return std::nullopt;
    auto tree = json::parse(response->body);
    if (!tree || tree->kind != json::Kind::Object) return std::nullopt;
    const json::Node* data = tree->find("data");
    // An empty data array gives none, so scan_local_engines drops a server that lists no model.
    if (!data || data->kind != json::Kind::Array || data->items.empty()) return std::nullopt;
    const json::Node& first = data->items.front();
    if (first.kind != json::Kind::Object) return std::nullopt;
    const json::Node* id = first.find("id");
    if (!id || id->kind != json::Kind::String) return std::nullopt;
    return id->str;
}

std::string port_note(std::uint16_t port) { return "порт " + std::to_string(port) + " отвечает"; }

// Only the fields shared by every port row; scan_local_engines fills installed, running, model and
// notes once the server answers.
LocalEngine port_row(const PortServer& server) {
    LocalEngine row;
    row.id = server.id;
    row.name = server.name;
    row.kind = "openai";
    row.url = base_url(server.port, server.path);
    return row;
}

}  // namespace

std::span<const PortServer> local_port_servers() { return kPortServers; }

std::span<const TabbyInstall> tabbyapi_installs() { return kTabbyInstalls; }

fs::path ai_dir() {
    // An unset or blank KELNO_AI_DIR, or one that names no folder, falls through to the XDG
    // lookup.
    if (const char* env = std::getenv("KELNO_AI_DIR")) {
        const fs::path dir(std::string(utf8::trim(env)));
        if (!dir.empty() && is_folder(dir)) return dir;
    }
    fs::path data = platform::absolute_env("XDG_DATA_HOME");
    const fs::path home = platform::home_dir();
    // When XDG_DATA_HOME yields an empty path, ~/.local/share is used in its place.
    if (data.empty() && !home.empty()) data = home / ".local" / "share";
    if (!data.empty() && is_folder(data / "AI")) return data / "AI";
    // This last choice is not checked; when it is missing, scan_local_engines just lists no
    // TabbyAPI rows.
    return home.empty() ? fs::path("AI") : home / "AI";
}

bool amd_machine(const profile::Hardware& hw) {
    if (hw.gpu_vendor == profile::GpuVendor::amd) return true;
    std::string brand = hw.cpu_brand;
    // Lowercases ASCII letters only and leaves other bytes as they are, so "AMD Ryzen AI 9"
    // matches "ryzen ai".
    std::ranges::transform(brand, brand.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return brand.find("ryzen ai") != std::string::npos;
}

std::optional<std::string> yaml_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Each pass cuts one line off the front; a last line without a newline is still read.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Everything from the first '#' is dropped before the key is looked for, whatever quotes
        // surround it.
        line = utf8::trim(line.substr(0, line.find('#')));
        const std::size_t colon = line.find(':');
        // Keys compare after trimming, so "  port : 5001" matches "port"; nesting under another
        // key makes no difference.
        if (colon == std::string_view::npos || utf8::trim(line.substr(0, colon)) != key) continue;
        std::string_view value = utf8::trim(line.substr(colon + 1));
        // Runs of double quotes go first, then runs of single quotes: "'x'" in double quotes
        // becomes 'x' and then x.
        for (const char quote : {'"', '\''}) {
            while (value.starts_with(quote)) value.remove_prefix(1);
            while (value.ends_with(quote)) value.remove_suffix(1);
        }
        // An empty value does not end the search. Example: "port:" followed later by "port: 5001"
        // gives "5001".
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

bool tcp_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A nonblocking loopback connect can finish at once; that counts as open.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    // Any other error, such as ECONNREFUSED, means the port is closed.
    if (errno != EINPROGRESS) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is recomputed on each turn, so retries after EINTR still stop at the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the limit ran out; other poll errors also count as closed.
        if (n <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connect also becomes writable, so SO_ERROR decides. UniqueFd closes the socket
        // on every return.
        return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
}

std::optional<LocalEngine> read_tabbyapi_config(const fs::path& root, const TabbyInstall& install,
                                                std::chrono::milliseconds connect_limit) {
    const fs::path folder = root / install.folder;
    if (!is_folder(folder)) return std::nullopt;
    const fs::path config_path = folder / "config.yml";
    const fs::path script = folder / install.script;
    // A missing or unreadable config.yml reads as empty text, so each value below falls back to
    // its default instead of failing.
    const std::string config = read_file_text(config_path).value_or(std::string());

    // Example: "port: 5005" gives 5005; "port: 99999" fails decimal's range check and falls back
    // to install.default_port, as a missing key does.
    const std::uint16_t port =
        yaml_value(config, "port").and_then(decimal<std::uint16_t>).value_or(install.default_port);
    LocalEngine row;
    row.id = install.id;
    row.name = install.name;
    row.kind = "external";
    row.url = base_url(port, "");
    row.model = yaml_value(config, "model_name").value_or(std::string(install.default_model));
    row.context =
        yaml_value(config, "max_seq_len").and_then(decimal<std::uint32_t>).value_or(kTabbyDefaultContext);
    // The tokens file is read only to learn whether a non-empty api_key line exists; the key
    // itself is not stored in the row.
    const auto tokens = read_file_text(folder / "api_tokens.yml");
    row.api_key_available = tokens && yaml_value(*tokens, "api_key").has_value();
    const bool has_config = is_file(config_path);
    const bool has_script = is_file(script);
    // installed needs both files; is_file checks only the kind, so an unreadable config.yml still
    // counts.
    row.installed = has_config && has_script;
    // The port from config.yml, or the default, is probed even when the install is incomplete.
    row.running = tcp_port_open(port, connect_limit);
    if (has_script) row.launch = path_text(script);
    row.folder = path_text(folder);
    if (!has_config) row.notes.emplace_back("нет config.yml");
    if (!has_script) row.notes.push_back("нет " + std::string(install.script));
    if (row.running) row.notes.push_back(port_note(port));
    if (row.api_key_available) row.notes.emplace_back("ключ есть в api_tokens.yml");
    return row;
}

std::vector<LocalEngine> scan_local_engines(const LocalScanOptions& options) {
    std::vector<LocalEngine> rows;
    // A missing folder skips only the TabbyAPI rows; the port servers are still probed.
    if (is_folder(options.ai_dir)) {
        for (const auto& install : kTabbyInstalls)
            if (auto row = read_tabbyapi_config(options.ai_dir, install, options.connect_limit))
                rows.push_back(std::move(*row));
    }
    for (const auto& server : options.servers) {
        const bool lemonade = server.id == "lemonade";
        LocalEngine row = port_row(server);
        if (tcp_port_open(server.port, options.connect_limit)) {
            auto model = first_model_id(*row.url, options.model_list_limit);
            // A port that is open but yields no model id adds no row, so another program on that
            // port is not listed.
            if (!model) continue;
            row.installed = true;
            row.running = true;
            row.notes.push_back(port_note(server.port));
            row.notes.push_back("модель: " + *model);
            row.model = std::move(model);
            if (lemonade) {
                row.notes.emplace_back("NPU / Hybrid / GPU");
                row.notes.push_back("API key: " + std::string(kLemonadeKey));
            }
        } else if (lemonade && options.amd_machine) {
            row.notes.emplace_back("Lemonade Server не запущен");
            row.notes.emplace_back("NPU Ryzen AI 300/400/Max, Hybrid и GPU");
            row.notes.push_back("Установка: " + std::string(kLemonadeSite) +
                                " · API key: " + std::string(kLemonadeKey));
        } else {
            // Any other silent port adds no row.
            continue;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::string> local_engine_key(const fs::path& root, std::string_view id) {
    // Only ids from kTabbyInstalls are accepted, so the file read is root, that install's folder
    // and then api_tokens.yml.
    const auto install = std::ranges::find(kTabbyInstalls, id, &TabbyInstall::id);
    if (install == kTabbyInstalls.end()) return fail("неизвестный локальный движок: " + std::string(id));
    const fs::path file = root / install->folder / "api_tokens.yml";
    auto text = read_file_text(file);
    // The system's cause from read_file_text is appended after the file name.
    if (!text) return fail("не удалось прочитать " + path_text(file) + ": " + text.error());
    auto key = yaml_value(*text, "api_key");
    if (!key) return fail("в " + path_text(file) + " нет api_key");
    return std::move(*key);
}

std::string local_engines_json(const std::vector<LocalEngine>& rows) {
    json::Writer w;
    w.begin_array();
    // One object per row, in row order, with the notes as a nested array.
    for (const auto& r : rows) {
        w.begin_object()
            .member("id", r.id)
            .member("name", r.name)
            .member("kind", r.kind)
            .member("installed", r.installed)
            .member("running", r.running)
            .member("url", r.url)
            .member("model", r.model)
            .member("context", r.context)
            .member("launch", r.launch)
            .member("folder", r.folder)
            .member("apiKeyAvailable", r.api_key_available)
            .key("notes")
            .begin_array();
        // Notes keep the order in which the scan added them.
        for (const auto& note : r.notes) w.value(note);
        w.end_array().end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace kelno::engine
