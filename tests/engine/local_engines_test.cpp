// The local engines catalog: the "key: value" reader, TabbyAPI installs and
// their keys, servers found on their ports (a real fake server and canned
// answers), and scans that find nothing or meet ports that never answer.

#include "engine/local_engines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_entries.hpp"
#include "foundation/result.hpp"
#include "profile/profile_env.hpp"
#include "server/fake_llama.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/temp_appdata.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;

// A socket listening on a free loopback port, and that port.
int listen_on_loopback(int backlog, std::uint16_t& port, sockaddr_in& addr) {
    // Binding to port 0 lets the system pick a free port; getsockname then reports it. addr is
    // left filled in so that callers can connect to it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback listener that never accepts; `backlog_full` also fills its
// queue, so that further connection attempts are left hanging.
class SilentListener {
public:
    // Listens with a backlog of 0 and never accepts.
    explicit SilentListener(bool backlog_full) {
        sockaddr_in addr{};
        fd_ = listen_on_loopback(0, port_, addr);
        // Four non-blocking connects fill the accept queue; being non-blocking, they do not make
        // the constructor wait for connections that the full queue leaves pending.
        for (int i = 0; backlog_full && i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
    }
    // The filler sockets are closed before the listener.
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Answers every request on a loopback port with one fixed HTTP response.
class CannedServer {
public:
    // The serving thread starts only after the socket is listening, so port() is valid as soon as
    // the constructor returns.
    explicit CannedServer(std::string response) : response_(std::move(response)) {
        sockaddr_in addr{};
        fd_ = listen_on_loopback(8, port_, addr);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        // stop_ is set first; shutdown then makes the blocked accept fail, serve returns, and the
        // join ends before the socket is closed.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            // A failed accept, as after shutdown, ends the thread.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            // Reads until the end of the headers or until the peer closes; the request itself is
            // ignored, and the same response is always written.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            (void)::write(c, response_.data(), response_.size());
            ::close(c);
        }
    }

    std::string response_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes it on one thread while serve reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Content-Length matches the body and the connection closes after the reply; the reason phrase "X"
// is arbitrary.
std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The port table with every port moved to a free one (nothing of the
// machine's own answers) and `id`'s port set to `port`.
std::vector<PortServer> servers_with(std::string_view id = "", std::uint16_t port = 0) {
    // Copies the catalog's port table, then gives every entry except the named one a fresh free
    // port.
    std::vector<PortServer> servers(local_port_servers().begin(), local_port_servers().end());
    for (auto& s : servers) s.port = s.id == id ? port : static_cast<std::uint16_t>(test::free_port());
    return servers;
}

class TempDir {
public:
    TempDir() : dir_(test::make_temp_dir("kelno-local-engines")) {}
    // The error_code overload keeps the destructor from throwing if removal fails.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

// Traced rules: a trailing "#" comment is dropped; one layer of quotes is removed ('"abc"' keeps
// the inner double quotes); CRLF line ends work; indentation is ignored, so "port" is found under
// "server:". Commented lines, empty values and '' values are skipped, and a later line is used.
// The key must match exactly, case included, and be followed by a colon. An empty quoted value
// gives nothing.
TEST(YamlValue, ReadsKeyValueLines) {
    struct Case {
        std::string text;
        std::string key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"server:\n  port: 5005  # 5001 by default\n", "port", "5005"},
        {"model_name: \"Qwen3-8B\"\n", "model_name", "Qwen3-8B"},
        {"api_key: '\"abc\"'\r\nother: 1\r\n", "api_key", "\"abc\""},
        {"# port: 1\nport:\nport: '' \nport: 7\n", "port", "7"},
        {"url: http://127.0.0.1:5000\n", "url", "http://127.0.0.1:5000"},
        {"Port: 5\nports: 6\nport 7\n", "port", std::nullopt},
        {"api_key: \"\"\n", "api_key", std::nullopt},
        {"", "port", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_value(c.text, c.key), c.want) << c.text;
}

TEST(TabbyApiConfig, BuildsTheInstallRow) {
    // The first install entry, whose id is "tabbyapi-exl3" and which uses the "TabbyAPI" folder.
    const TabbyInstall& exl3 = tabbyapi_installs()[0];
    struct Case {
        std::string name;
        std::optional<std::string> config;  // none: no config.yml
        bool script;
        std::optional<std::string> tokens;  // none: no api_tokens.yml
        std::uint16_t port;
        std::string model;
        std::uint32_t context;
        bool installed;
        bool key;
        std::vector<std::string> notes;
    };
    // With no config, the defaults are port 5001, the listed model and context 40960. "+32768" is
    // accepted as a context, while port 70000 or -1 and context -5 fall back to the defaults.
    // installed follows the start script in these cases. An empty api_key counts as no key and
    // adds no note; the missing files each add a note.
    const std::vector<Case> cases = {
        {"empty folder",
         std::nullopt,
         false,
         std::nullopt,
         5001,
         "Qwen3-14B-exl3-4.5bpw",
         40960,
         false,
         false,
         {"нет config.yml", "нет start-llm-exl3.sh"}},
        {"full install",
         "network:\n  host: 127.0.0.1\n  port: 5005 # was 5001\nmodel:\n  model_name: \"Qwen3-8B-exl3\"\n"
         "  max_seq_len: +32768\n",
         true,
         "api_key: 0123abcd\nadmin_key: ffff\n",
         5005,
         "Qwen3-8B-exl3",
         32768,
         true,
         true,
         {"ключ есть в api_tokens.yml"}},
        {"port out of range, bad context, empty key",
         "port: 70000\nmax_seq_len: -5\n",
         true,
         "api_key:\n",
         5001,
         "Qwen3-14B-exl3-4.5bpw",
         40960,
         true,
         false,
         {}},
        {"negative port, no script",
         "port: -1\n",
         false,
         std::nullopt,
         5001,
         "Qwen3-14B-exl3-4.5bpw",
         40960,
         false,
         false,
         {"нет start-llm-exl3.sh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path folder = root.path() / "TabbyAPI";
        fs::create_directories(folder);
        if (c.config) write_file(folder / "config.yml", *c.config);
        if (c.script) write_file(folder / "start-llm-exl3.sh", "#!/bin/sh\n");
        if (c.tokens) write_file(folder / "api_tokens.yml", *c.tokens);

        // Nothing listens on these ports, so running stays false; the 100ms limit bounds the port
        // check.
        const auto row = read_tabbyapi_config(root.path(), exl3, 100ms);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->id, "tabbyapi-exl3");
        EXPECT_EQ(row->kind, "external");
        EXPECT_EQ(row->url, "http://127.0.0.1:" + std::to_string(c.port));
        EXPECT_EQ(row->model, c.model);
        EXPECT_EQ(row->context, c.context);
        EXPECT_EQ(row->installed, c.installed);
        EXPECT_EQ(row->api_key_available, c.key);
        EXPECT_EQ(row->launch,
                  c.script ? std::optional((folder / "start-llm-exl3.sh").string()) : std::nullopt);
        EXPECT_EQ(row->folder, folder.string());
        EXPECT_FALSE(row->running);
        EXPECT_EQ(row->notes, c.notes);
    }
}

// The listener never accepts, but the connection completes through the backlog, so connecting
// alone marks the install running. There is only one row, because there is no folder for the first
// install and every server entry sits on an unused port.
TEST(TabbyApiConfig, ListeningPortMakesTheInstallRunning) {
    TempDir root;
    SilentListener listener(false);
    write_file(root.path() / "TabbyAPI-exl2" / "config.yml",
               "port: " + std::to_string(listener.port()) + "\n");

    LocalScanOptions options{.ai_dir = root.path(), .servers = servers_with()};
    const auto rows = scan_local_engines(options);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "tabbyapi-exl2");
    EXPECT_TRUE(rows[0].running);
    EXPECT_EQ(rows[0].notes,
              (std::vector<std::string>{"нет start-llm.sh",
                                        "порт " + std::to_string(listener.port()) + " отвечает"}));
}

// Traced: a quoted key is unquoted; an empty value followed by a comment is reported as a missing
// api_key in that file; ids are matched case-sensitively, and "ollama" is not an install id.
TEST(LocalEngineKey, AnswersTheKeyOrWhyNot) {
    TempDir root;
    const fs::path exl3 = root.path() / "TabbyAPI" / "api_tokens.yml";
    const fs::path exl2 = root.path() / "TabbyAPI-exl2" / "api_tokens.yml";
    write_file(exl3, "api_key: 'secret-3'\n");
    write_file(exl2, "admin_key: x\napi_key:   # none yet\n");

    struct Case {
        std::string id;
        Result<std::string> want;
    };
    const Case cases[] = {
        {"tabbyapi-exl3", std::string("secret-3")},
        {"tabbyapi-exl2", fail("в " + exl2.string() + " нет api_key")},
        {"TabbyAPI-exl3", fail("неизвестный локальный движок: TabbyAPI-exl3")},
        {"ollama", fail("неизвестный локальный движок: ollama")},
    };
    for (const auto& c : cases) EXPECT_EQ(local_engine_key(root.path(), c.id), c.want) << c.id;

    // A missing file reports the read failure with the system's text for ENOENT.
    fs::remove(exl3);
    EXPECT_EQ(
        local_engine_key(root.path(), "tabbyapi-exl3"),
        Result<std::string>(fail("не удалось прочитать " + exl3.string() + ": " + os_error_text(ENOENT))));
}

// A real fake model server runs on the port given to the "ollama" entry; the scan waits for its
// "listening on" line before starting.
TEST(LocalEnginesScan, FindsAServerOnItsPortWithItsFirstModel) {
    TempDir dir;
    test::write_gguf(dir.path() / "m.gguf");
    const int port = test::free_port();
    test::FakeLlama fake(
        {"-m", (dir.path() / "m.gguf").string(), "--port", std::to_string(port), "--alias", "qwen3-test"});
    ASSERT_TRUE(fake.wait_for_line("listening on"));

    // The "none" subfolder does not exist, so no install rows appear and only the server row is
    // expected.
    LocalScanOptions options{.ai_dir = dir.path() / "none", .servers = servers_with("ollama", port)};
    const std::string p = std::to_string(port);
    EXPECT_EQ(local_engines_json(scan_local_engines(options)),
              R"([{"id":"ollama","name":"Ollama","kind":"openai","installed":true,"running":true,)"
              R"("url":"http://127.0.0.1:)" +
                  p +
                  R"(","model":"qwen3-test","context":null,"launch":null,"folder":null,)"
                  R"("apiKeyAvailable":false,"notes":["порт )" +
                  p + R"( отвечает","модель: qwen3-test"]}])");
}

// The canned server takes the port of the "lemonade" entry. Only a 200 answer with a JSON object
// whose first id is a string produces a row. The expected notes hard-code "модель: a", which only
// the first case reaches.
TEST(LocalEnginesScan, KeepsOnlyServersWithAModelList) {
    struct Case {
        std::string name;
        std::string response;
        std::optional<std::string> model;
    };
    const Case cases[] = {
        {"first of two", http_answer(200, R"({"data":[{"id":"a"},{"id":"b"}]})"), "a"},
        {"empty list", http_answer(200, R"({"object":"list","data":[]})"), std::nullopt},
        {"id not a string", http_answer(200, R"({"data":[{"id":7}]})"), std::nullopt},
        {"not an object", http_answer(200, R"([{"id":"a"}])"), std::nullopt},
        {"not JSON", http_answer(200, "<html>"), std::nullopt},
        {"key required", http_answer(401, R"({"data":[{"id":"a"}]})"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.response);
        LocalScanOptions options{.ai_dir = "/nonexistent",
                                 .servers = servers_with("lemonade", server.port())};
        const auto rows = scan_local_engines(options);
        if (!c.model) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        // This entry's address gets "/api" after the port.
        EXPECT_EQ(rows[0].url, "http://127.0.0.1:" + std::to_string(server.port()) + "/api");
        EXPECT_EQ(rows[0].model, c.model);
        EXPECT_EQ(rows[0].notes,
                  (std::vector<std::string>{"порт " + std::to_string(server.port()) + " отвечает",
                                            "модель: a", "NPU / Hybrid / GPU", "API key: quartzip"}));
    }
}

TEST(LocalEnginesScan, NothingListening) {
    const auto servers = servers_with();
    // Relies on the "lemonade" entry being the last one in the table.
    const std::string lemonade_port = std::to_string(servers.back().port);
    struct Case {
        bool amd;
        std::string want;
    };
    // With amd_machine set, that entry is listed even though nothing answers on its port, with
    // installed false and notes on how to set it up; without the flag the list is empty.
    const Case cases[] = {
        {false, "[]"},
        {true, R"([{"id":"lemonade","name":"AMD Lemonade","kind":"openai","installed":false,"running":false,)"
               R"("url":"http://127.0.0.1:)" +
                   lemonade_port +
                   R"(/api","model":null,"context":null,"launch":null,"folder":null,)"
                   R"("apiKeyAvailable":false,"notes":["Lemonade Server не запущен",)"
                   R"("NPU Ryzen AI 300/400/Max, Hybrid и GPU",)"
                   R"("Установка: https://lemonade-server.ai · API key: quartzip"]}])"},
    };
    for (const auto& c : cases) {
        LocalScanOptions options{.ai_dir = "/nonexistent", .servers = servers, .amd_machine = c.amd};
        EXPECT_EQ(local_engines_json(scan_local_engines(options)), c.want) << c.amd;
    }
}

TEST(LocalEnginesScan, PortsThatNeverAnswerCostNoMoreThanTheLimits) {
    // Without a full backlog the connect succeeds and the model-list request goes unanswered, so
    // model_list_limit applies; with a full backlog the connect itself hangs, so connect_limit
    // applies.
    for (const bool backlog_full : {false, true}) {
        SCOPED_TRACE(backlog_full ? "connection left hanging" : "request left unanswered");
        SilentListener listener(backlog_full);
        LocalScanOptions options{.ai_dir = "/nonexistent", .servers = servers_with("vllm", listener.port())};
        options.connect_limit = 200ms;
        options.model_list_limit = 300ms;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(scan_local_engines(options).empty());
        // The whole scan has to finish well under the sum of several limits, not just under one of
        // them.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

// The commands through the application's command list, with the local
// engines folder named by KELNO_AI_DIR.
class LocalEngineCommands : public testing::FakeMachine {};

TEST_F(LocalEngineCommands, NeedTheLoginAndAnswerJson) {
    TempDir root;
    write_file(root.path() / "TabbyAPI" / "api_tokens.yml", "api_key: ab\"c\\d # set by hand\n");
    // The folder path is padded with spaces and still found, so the variable is trimmed.
    test::ScopedEnv ai("KELNO_AI_DIR", "  " + root.path().string() + " ");
    const auto run = [&](std::string_view name, std::string payload) {
        return test::run_command(commands::implemented_entries(), app_, name, std::move(payload));
    };
    // Both commands refuse before sign-in, whatever the payload.
    for (const char* name : {"local_engines_catalog", "local_engine_key"})
        EXPECT_EQ(test::error_text(name, run(name, R"({"id":"tabbyapi-exl3"})")), "требуется вход в Kelno");
    sign_in();
    // The "#" comment is dropped, and the quote and backslash kept in the value come back escaped
    // in the JSON string.
    EXPECT_EQ(test::answer_text("local_engine_key", run("local_engine_key", R"({"id":"tabbyapi-exl3"})")),
              R"("ab\"c\\d")");
    const auto rows =
        test::parsed_answer<nlohmann::json>("local_engines_catalog", run("local_engines_catalog", "{}"));
    ASSERT_TRUE(rows.is_array() && !rows.empty());
    // The first catalog row is the install that has the key file, and it reports a key as
    // available.
    EXPECT_EQ(rows[0]["id"], "tabbyapi-exl3");
    EXPECT_EQ(rows[0]["apiKeyAvailable"], true);
}

}  // namespace
}  // namespace kelno::engine
