// A stand-in for a code-hosting service's release API and downloads, served
// over HTTPS on loopback, for tests.
//
//   fake_release_server --cert FILE --key FILE --root DIR [--port N]
//
// Prints "port <N>" on its first line of standard output once it listens on
// 127.0.0.1 (port 0 or none: any free port), then serves until it is ended.
// The certificate and key are the test's own (made with a test authority
// that the client is told to trust).
//
//   GET /repos/<owner>/<repo>/releases/tags/<tag>
//                    the text of DIR/repos/<owner>/<repo>/releases/tags/<tag>
//                    with every "{base}" replaced by https://127.0.0.1:<port>;
//                    no such file: 404 {"message":"Not Found"}
//   GET /<path>      the bytes of DIR/<path>; "Range: bytes=N-" gives 206
//                    with Content-Range (416 from the end on). Leading
//                    segments pick modes (they combine) and are not part of
//                    the file's path:
//                      status-<code>  answers <code>
//                      short          announces the whole length, sends one
//                                     byte less and closes
//                      nolength       a chunked body without Content-Length
//                      norange        ignores Range (always 200)
//                      slow           10 chunks, 100 ms apart
//                    no such file: 404
//   GET /__requests  what was asked so far (JSON): target, userAgent, range;
//                    not itself recorded

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Seen {
    std::string target;
    std::string user_agent;
    std::string range;
};

std::mutex g_mu;
std::vector<Seen> g_seen;

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::optional<std::string> read_all(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A request path below the root: no "..", no empty segments.
std::optional<fs::path> below(const fs::path& root, const std::string& path) {
    fs::path out = root;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        out /= part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, root_dir;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
        if (std::strcmp(argv[i], "--key") == 0) key = argv[i + 1];
        if (std::strcmp(argv[i], "--root") == 0) root_dir = argv[i + 1];
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    }
    const fs::path root(root_dir);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "fake_release_server: the certificate or key cannot be used\n");
        return 1;
    }
    int bound = 0;

    server.Get("/__requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mu);
        std::string body = "[";
        for (std::size_t i = 0; i < g_seen.size(); ++i) {
            if (i > 0) body += ",";
            body += "{\"target\":" + json_text(g_seen[i].target) +
                    ",\"userAgent\":" + json_text(g_seen[i].user_agent) +
                    ",\"range\":" + json_text(g_seen[i].range) + "}";
        }
        res.set_content(body + "]", "application/json");
    });

    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(g_mu);
            g_seen.push_back({req.target, req.get_header_value("User-Agent"), req.get_header_value("Range")});
        }
        std::string path = req.path;
        if (path.rfind("/repos/", 0) == 0) {
            const auto file = below(root, path);
            auto text = file ? read_all(*file) : std::nullopt;
            if (!text) {
                res.status = 404;
                res.set_content(R"({"message":"Not Found"})", "application/json");
                return;
            }
            const std::string base = "https://127.0.0.1:" + std::to_string(bound);
            for (std::size_t at = text->find("{base}"); at != std::string::npos;
                 at = text->find("{base}", at)) {
                text->replace(at, 6, base);
                at += base.size();
            }
            res.set_content(*text, "application/json");
            return;
        }

        std::set<std::string> modes;
        for (;;) {
            const std::size_t second = path.find('/', 1);
            if (second == std::string::npos) break;
            const std::string first = path.substr(1, second - 1);
            if (first.rfind("status-", 0) == 0) {
                res.status = std::atoi(first.c_str() + 7);
                res.set_content("status " + first.substr(7), "text/plain");
                return;
            }
            if (first != "short" && first != "nolength" && first != "norange" && first != "slow") break;
            modes.insert(first);
            path = path.substr(second);
        }
        const auto file = below(root, path);
        auto bytes = file ? read_all(*file) : std::nullopt;
        if (!bytes) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        const auto content = std::make_shared<std::string>(std::move(*bytes));
        if (modes.contains("norange")) const_cast<httplib::Request&>(req).ranges.clear();
        if (req.ranges.size() == 1 && req.ranges[0].first >= static_cast<ssize_t>(content->size())) {
            res.status = 416;
            return;
        }
        if (modes.contains("nolength")) {
            res.set_chunked_content_provider(
                "application/octet-stream", [content](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < content->size())
                        sink.write(content->data() + offset, content->size() - offset);
                    sink.done();
                    return true;
                });
            return;
        }
        const std::size_t stop_at =
            modes.contains("short") && !content->empty() ? content->size() - 1 : content->size();
        const std::size_t chunk =
            modes.contains("slow") ? std::max<std::size_t>(1, content->size() / 10) : content->size();
        const int gap_ms = modes.contains("slow") ? 100 : 0;
        // The server answers a Range itself (206, Content-Range) from the offsets it asks for.
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content, stop_at, chunk, gap_ms](std::size_t offset, std::size_t length,
                                                                   httplib::DataSink& sink) {
                                     if (offset >= stop_at) return false;  // closes early
                                     if (gap_ms > 0)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                                     const std::size_t n = std::min({length, chunk, stop_at - offset});
                                     return sink.write(content->data() + offset, n);
                                 });
    });

    bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                      : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "fake_release_server: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", bound);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
