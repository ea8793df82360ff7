// A stand-in for the model hub on loopback, for tests.
//
//   fake_hub [--port N] [--big-bytes N]
//
// Prints "port <N>" on its first line of standard output once it listens on
// 127.0.0.1 (port 0 or none: any free port), then serves until it is ended.
//
//   GET /api/models?limit=K     the first K models of a small list (JSON)
//   GET /api/models?search=Q&...
//                               a search answer as the hub gives it (objects
//                               with "_id", "id", "modelId", "likes",
//                               "downloads", "tags" ...), the same whatever
//                               the other parameters; the raw query is in
//                               /__requests. Q "fail": 500 with a body of
//                               200 characters; "nulls": one item with
//                               "downloads" null and one without it;
//                               "noid": the second item has no "id"
//   GET [/<mode>]/.well-known/meta.json
//                               the hub's metadata document: hubDomains,
//                               lfsDomains and cdnDomains (hosts repeated
//                               across them, one non-string element). Modes:
//                               no-lfs (lfsDomains missing), error (500 with
//                               {"error": ...}), not-json (an HTML page)
//   GET /status/<code>/...      answers <code>
//   GET /moved/<rest>           302 to /<rest> (query kept)
//   GET /trickle?chunks=N&gap_ms=M
//                               a chunked body of N pieces, M ms apart
//   GET /api/models/<repo>/tree/main
//                               the repository's file list as the hub's tree
//                               API gives it (large files with "lfs": oid,
//                               size): kelno-test/tiny-GGUF (below),
//                               kelno-test/hostile-GGUF, kelno-test/dirs-only
//                               (folders only), kelno-test/broken (text after
//                               the list); any other repository: 404 with a
//                               body of 252 characters
//   GET /api/models/<repo>      the repository's card: {"cardData":
//                               {"license": ...}} for kelno-test/tiny-GGUF
//   GET /<repo>/resolve/main/<path>
//                               the file's bytes; "Range: bytes=N-" gives 206
//                               with Content-Range (416 from the end on). Files
//                               of kelno-test/tiny-GGUF, each 1000 bytes that
//                               begin with a GGUF head (no tensors, no keys):
//                                 model-Q4_K_M.gguf, sub/model-Q8_0.gguf,
//                                 UPPER.gguf (digest listed in upper case)
//                                             plain files
//                                 slow.gguf   10 chunks, 100 ms apart
//                                 busy.gguf   always 503
//                                 norange.gguf ignores Range (always 200)
//                                 wrong.gguf  listed with another digest
//                                 short.gguf  only 999 bytes exist; the first
//                                             request announces 1000, sends
//                                             999 and closes
//                               With --big-bytes N, kelno-test/big-GGUF holds
//                               big.gguf of N bytes (a 1 MiB block repeated;
//                               its digest is worked out at the start), for
//                               the download benchmark.
//                               kelno-test/hostile-GGUF lists paths whose
//                               last segment is not a file name (".." ...);
//                               other paths: 404
//   GET /__requests             what was asked so far (JSON): method,
//                               target, userAgent, via, range; not itself
//                               recorded
//   anything else               404

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
    std::string method, target, user_agent, via, range;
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

// ---- A small model repository ------------------------------------------------

constexpr std::size_t kFileSize = 1000;

// Bytes of a file, a pattern that differs from file to file.
std::string pattern(std::size_t length, unsigned seed) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        const unsigned char c = md[i];
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A model file begins as a GGUF file does (magic, version 3, no tensors, no
// keys), so that a llama.cpp server can be started on a downloaded one.
std::string with_gguf_head(std::string bytes) {
    static const unsigned char head[24] = {'G', 'G', 'U', 'F', 3};
    bytes.replace(0, std::min(bytes.size(), sizeof head), reinterpret_cast<const char*>(head),
                  std::min(bytes.size(), sizeof head));
    return bytes;
}

struct HubFile {
    std::string content;  // what is served
    std::string listed_digest;
};

// kelno-test/tiny-GGUF, by path.
const std::map<std::string, HubFile>& tiny_files() {
    static const std::map<std::string, HubFile> files = [] {
        std::map<std::string, HubFile> m;
        unsigned seed = 1;
        for (const char* name : {"model-Q4_K_M.gguf", "sub/model-Q8_0.gguf", "UPPER.gguf", "slow.gguf",
                                 "busy.gguf", "norange.gguf", "wrong.gguf"}) {
            std::string content = with_gguf_head(pattern(kFileSize, seed++));
            m[name] = {content, sha256_hex(content)};
        }
        for (char& c : m["UPPER.gguf"].listed_digest) c = static_cast<char>(std::toupper(c));
        m["wrong.gguf"].listed_digest = sha256_hex(pattern(kFileSize, 99));
        const std::string whole = with_gguf_head(pattern(kFileSize, 42));
        m["short.gguf"] = {whole.substr(0, kFileSize - 1), sha256_hex(whole)};
        return m;
    }();
    return files;
}

std::string lfs_entry(const std::string& path, const std::string& oid, std::uint64_t size) {
    return "{\"type\":\"file\",\"oid\":\"0\",\"size\":134,\"path\":" + quoted(path) +
           ",\"lfs\":{\"oid\":" + quoted(oid) + ",\"size\":" + std::to_string(size) +
           ",\"pointerSize\":134}}";
}

// The benchmark's large file: `big_bytes` bytes of `big_block` repeated.
std::uint64_t g_big_bytes = 0;
std::string g_big_digest;

const std::string& big_block() {
    static const std::string block = [] {
        std::string b(std::size_t{1} << 20, '\0');
        std::uint32_t x = 2463534242U;
        for (char& c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return b;
    }();
    return block;
}

std::string big_digest(std::uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string& block = big_block();
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        EVP_DigestUpdate(ctx, block.data(), n);
        done += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string tree_of(const std::string& repo) {
    if (repo == "kelno-test/big-GGUF" && g_big_bytes > 0)
        return "[" + lfs_entry("big.gguf", g_big_digest, g_big_bytes) + "]";
    if (repo == "kelno-test/tiny-GGUF") {
        std::string body =
            "[{\"type\":\"directory\",\"oid\":\"0\",\"size\":0,\"path\":\"sub\"},"
            "{\"type\":\"file\",\"oid\":\"1\",\"size\":12,\"path\":\"README.md\"},"
            "{\"type\":\"file\",\"oid\":\"2\",\"size\":null,\"path\":\"config.json\"}";
        for (const auto& [path, f] : tiny_files()) body += "," + lfs_entry(path, f.listed_digest, kFileSize);
        return body + "]";
    }
    if (repo == "kelno-test/hostile-GGUF") {
        std::string body = "[";
        const std::string digest = sha256_hex(pattern(kFileSize, 1));
        bool first = true;
        for (const char* path : {"..", "sub/..", "sub/.", "a\\..\\evil.gguf", "C:evil.gguf", "dir/"}) {
            if (!first) body += ",";
            first = false;
            body += lfs_entry(path, digest, kFileSize);
        }
        return body + "]";
    }
    if (repo == "kelno-test/dirs-only") return "[{\"type\":\"directory\",\"path\":\"a\"}]";
    if (repo == "kelno-test/broken") return "[] x";
    return "";
}

std::size_t g_short_requests = 0;  // guarded by g_mu

int int_param(const httplib::Request& req, const char* name, int fallback) {
    return req.has_param(name) ? std::atoi(req.get_param_value(name).c_str()) : fallback;
}

// ---- Search and metadata -----------------------------------------------------

// One search result with the keys the hub sends besides "id" and "downloads".
std::string search_item(int n, const std::string& id_member, const std::string& downloads_member) {
    std::string item = "{\"_id\":\"66a0" + std::to_string(n) + "\"";
    if (!id_member.empty()) item += "," + id_member;
    item += ",\"likes\":" + std::to_string(10 * n);
    if (!downloads_member.empty()) item += "," + downloads_member;
    item +=
        ",\"trendingScore\":1,\"private\":false,\"tags\":[\"gguf\",\"text-generation\"],"
        "\"pipeline_tag\":\"text-generation\",\"library_name\":\"gguf\","
        "\"createdAt\":\"2025-01-0" +
        std::to_string(n) + "T00:00:00.000Z\",\"modelId\":\"m" + std::to_string(n) + "\"}";
    return item;
}

void search_answer(const std::string& query, httplib::Response& res) {
    if (query == "fail") {
        res.status = 500;
        res.set_content("Internal Error: " + std::string(184, 'x'), "text/plain");
        return;
    }
    std::string body;
    if (query == "nulls") {
        body = "[" + search_item(1, "\"id\":\"kelno-test/Null-Count-GGUF\"", "\"downloads\":null") + "," +
               search_item(2, "\"id\":\"kelno-test/No-Count-GGUF\"", "") + "]";
    } else if (query == "noid") {
        body = "[" + search_item(1, "\"id\":\"kelno-test/First-GGUF\"", "\"downloads\":5") + "," +
               search_item(2, "", "\"downloads\":4") + "]";
    } else {
        body = "[" + search_item(1, "\"id\":\"unsloth/Qwen3.5-9B-GGUF\"", "\"downloads\":90210") + "," +
               search_item(2, "\"id\":\"bartowski/Meta-Llama-3.1-8B-Instruct-GGUF\"", "\"downloads\":4242") +
               "," + search_item(3, "\"id\":\"lmstudio-community/Qwen3.5-9B-GGUF\"", "\"downloads\":17") +
               "]";
    }
    res.set_content(body, "application/json");
}

void meta_answer(const std::string& mode, httplib::Response& res) {
    if (mode == "/error") {
        res.status = 500;
        res.set_content(R"({"error":"Internal Error"})", "application/json");
        return;
    }
    if (mode == "/not-json") {
        res.set_content("<!doctype html><html><body>mirror</body></html>", "text/html");
        return;
    }
    if (!mode.empty() && mode != "/no-lfs") {
        res.status = 404;
        return;
    }
    std::string body = R"({"hubDomains":["huggingface.co","hf.co"],)";
    if (mode != "/no-lfs") body += R"("lfsDomains":["cdn-lfs.huggingface.co","hf.co",7],)";
    body += R"("cdnDomains":["cdn-lfs.hf.co","huggingface.co"],"version":1})";
    res.set_content(body, "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--big-bytes") == 0) g_big_bytes = std::strtoull(argv[++i], nullptr, 10);
    }
    if (g_big_bytes > 0) g_big_digest = big_digest(g_big_bytes);

    httplib::Server server;
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.path != "/__requests") {
            std::lock_guard lock(g_mu);
            g_seen.push_back({req.method, req.target, req.get_header_value("User-Agent"),
                              req.get_header_value("Via"), req.get_header_value("Range")});
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/api/models", [](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("search")) {
            search_answer(req.get_param_value("search"), res);
            return;
        }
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

    server.Get(
        R"((/[a-z-]+)?/\.well-known/meta\.json)",
        [](const httplib::Request& req, httplib::Response& res) { meta_answer(req.matches[1].str(), res); });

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

    server.Get(R"(/api/models/(.+)/tree/main)", [](const httplib::Request& req, httplib::Response& res) {
        const std::string body = tree_of(req.matches[1].str());
        if (body.empty()) {
            res.status = 404;
            res.set_content("Repository not found: " + std::string(230, 'x'), "text/plain");
            return;
        }
        res.set_content(body, "application/json");
    });

    server.Get(R"(/api/models/([^/]+/[^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        const bool known = req.matches[1].str() == "kelno-test/tiny-GGUF";
        res.set_content(known ? R"({"id":"kelno-test/tiny-GGUF","cardData":{"license":"apache-2.0"}})" : "{}",
                        "application/json");
    });

    server.Get(R"(/kelno-test/big-GGUF/resolve/main/big.gguf)",
               [](const httplib::Request&, httplib::Response& res) {
                   if (g_big_bytes == 0) {
                       res.status = 404;
                       return;
                   }
                   res.set_content_provider(
                       static_cast<std::size_t>(g_big_bytes), "application/octet-stream",
                       [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                           const std::string& block = big_block();
                           const std::size_t at = offset % block.size();
                           return sink.write(block.data() + at, std::min(length, block.size() - at));
                       });
               });

    server.Get(R"(/(.+)/resolve/main/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        const auto& files = tiny_files();
        const auto it =
            req.matches[1].str() == "kelno-test/tiny-GGUF" ? files.find(req.matches[2].str()) : files.end();
        if (it == files.end()) {
            res.status = 404;
            res.set_content("Entry not found", "text/plain");
            return;
        }
        const std::string name = it->first;
        const std::string content = it->second.content;
        // Bodies from a chunked provider: the server library leaves them and
        // their status alone, whatever Range the request carries.
        auto whole = [&res](std::string body) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [body](std::size_t, httplib::DataSink& sink) {
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                             });
        };
        if (name == "busy.gguf") {
            res.status = 503;
            whole("занято");
            return;
        }
        if (name == "norange.gguf") {
            res.status = 200;
            whole(content);
            return;
        }
        if (name == "short.gguf") {
            std::lock_guard lock(g_mu);
            if (g_short_requests++ == 0) {
                res.set_content_provider(kFileSize, "application/octet-stream",
                                         [content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset >= content.size()) return false;  // closes early
                                             return sink.write(content.data() + offset,
                                                               content.size() - offset);
                                         });
                return;
            }
        }
        if (req.ranges.size() == 1 && req.ranges[0].first >= static_cast<ssize_t>(content.size())) {
            res.status = 416;
            return;
        }
        const std::size_t chunk = name == "slow.gguf" ? 100 : content.size();
        const int gap_ms = name == "slow.gguf" ? 100 : 0;
        // The server answers a Range itself (206, Content-Range) from the offsets it asks for.
        res.set_content_provider(
            content.size(), "application/octet-stream",
            [content, chunk, gap_ms](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                return sink.write(content.data() + offset, std::min(length, chunk));
            });
    });

    server.Get("/__requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(g_mu);
        std::string body = "[";
        for (std::size_t i = 0; i < g_seen.size(); ++i) {
            const auto& s = g_seen[i];
            if (i > 0) body += ",";
            body += "{\"method\":" + quoted(s.method) + ",\"target\":" + quoted(s.target) +
                    ",\"userAgent\":" + quoted(s.user_agent) + ",\"via\":" + quoted(s.via) +
                    ",\"range\":" + quoted(s.range) + "}";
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
