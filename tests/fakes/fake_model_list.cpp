// An outside OpenAI-compatible server reduced to one canned answer, on
// loopback, for tests.
//
//   fake_model_list [--port N] [--status CODE] [--type MIME] --body-file F
//
// Prints "port <N>" on its first line of standard output once it listens on
// 127.0.0.1 (port 0 or none: any free port), then serves until it is ended.
//
//   GET /__requests   what was asked so far (JSON array): path and
//                     authorization (null when the header was absent);
//                     not itself recorded
//   any other GET     CODE (default 200) with the bytes of F as MIME
//                     (default application/json)

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

std::mutex g_mu;
nlohmann::ordered_json g_seen = nlohmann::ordered_json::array();

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int status = 200;
    std::string type = "application/json";
    std::string body_file;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--status") == 0)
            status = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--type") == 0)
            type = argv[++i];
        else if (std::strcmp(argv[i], "--body-file") == 0)
            body_file = argv[++i];
    }
    std::ifstream in(body_file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fake_model_list: cannot read the body file\n");
        return 1;
    }
    std::ostringstream body;
    body << in.rdbuf();
    const std::string answer = body.str();

    httplib::Server server;
    server.Get("/__requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mu);
        res.set_content(g_seen.dump(), "application/json");
    });
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(g_mu);
            g_seen.push_back(
                {{"path", req.path},
                 {"authorization", req.has_header("Authorization")
                                       ? nlohmann::ordered_json(req.get_header_value("Authorization"))
                                       : nlohmann::ordered_json()}});
        }
        res.status = status;
        res.set_content(answer, type);
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "fake_model_list: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", bound);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
