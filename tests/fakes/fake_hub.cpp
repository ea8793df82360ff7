// A stand-in for the model hub on loopback, for tests.
//
//   fake_hub [--port N]
//
// Prints "port <N>" on its first line of standard output once it listens on
// 127.0.0.1 (port 0 or none: any free port), then serves until it is ended.
//
//   GET /api/models?limit=K     the first K models of a small list (JSON)
//   GET /status/<code>/...      answers <code>
//   GET /moved/<rest>           302 to /<rest> (query kept)
//   GET /trickle?chunks=N&gap_ms=M
//                               a chunked body of N pieces, M ms apart
//   GET /__requests             what was asked so far (JSON): method,
//                               target, userAgent, via; not itself recorded
//   anything else               404

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
    std::string method, target, user_agent, via;
};

std::mutex g_mu;
std::vector<Seen> g_seen;

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int int_param(const httplib::Request& req, const char* name, int fallback) {
    return req.has_param(name) ? std::atoi(req.get_param_value(name).c_str()) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
    }

    httplib::Server server;
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.path != "/__requests") {
            std::lock_guard lock(g_mu);
            g_seen.push_back(
                {req.method, req.target, req.get_header_value("User-Agent"), req.get_header_value("Via")});
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/api/models", [](const httplib::Request& req, httplib::Response& res) {
        static const char* kModels[] = {"kelno-test/tiny-chat-GGUF", "kelno-test/small-embed-GGUF",
                                        "kelno-test/rerank-GGUF"};
        const int limit = int_param(req, "limit", 3);
        std::string body = "[";
        for (int i = 0; i < 3 && i < limit; ++i) {
            if (i > 0) body += ",";
            body += "{\"_id\":\"" + std::to_string(i + 1) + "\",\"id\":" + quoted(kModels[i]) +
                    ",\"likes\":0,\"downloads\":" + std::to_string(100 - i) +
                    ",\"tags\":[\"gguf\"],\"pipeline_tag\":\"text-generation\"}";
        }
        body += "]";
        res.set_content(body, "application/json");
    });

    server.Get(R"(/status/(\d+)(/.*)?)", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::atoi(req.matches[1].str().c_str());
        res.set_content("status " + req.matches[1].str(), "text/plain");
    });

    server.Get(R"(/moved/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        std::string to = "/" + req.matches[1].str();
        if (const auto q = req.target.find('?'); q != std::string::npos) to += req.target.substr(q);
        res.set_redirect(to, 302);
    });

    server.Get("/trickle", [](const httplib::Request& req, httplib::Response& res) {
        const int chunks = int_param(req, "chunks", 3);
        const int gap_ms = int_param(req, "gap_ms", 100);
        auto sent = std::make_shared<int>(0);
        res.set_chunked_content_provider("text/plain", [=](std::size_t, httplib::DataSink& sink) {
            if (*sent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            if (*sent == chunks) {
                sink.done();
                return true;
            }
            ++*sent;
            return sink.write("piece\n", 6);
        });
    });

    server.Get("/__requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mu);
        std::string body = "[";
        for (std::size_t i = 0; i < g_seen.size(); ++i) {
            const auto& s = g_seen[i];
            if (i > 0) body += ",";
            body += "{\"method\":" + quoted(s.method) + ",\"target\":" + quoted(s.target) +
                    ",\"userAgent\":" + quoted(s.user_agent) + ",\"via\":" + quoted(s.via) + "}";
        }
        body += "]";
        res.set_content(body, "application/json");
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "fake_hub: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", bound);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
