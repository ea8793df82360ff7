#pragma once
// The fake hub of the downloader tests, and what they ask it afterwards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "downloader/hub_client.hpp"
#include "net/http_client.hpp"
#include "net/support.hpp"

namespace kelno::downloader::test {

using kelno::test::CleanNetEnv;
using kelno::test::FakeProgram;
using kelno::test::ScopedEnv;
using kelno::test::TempDir;

inline constexpr const char* kRepo = "kelno-test/tiny-GGUF";

// A fresh fake hub, named by KELNO_HF_ENDPOINT and asked for licences too.
class Hub {
public:
    Hub() : endpoint_("KELNO_HF_ENDPOINT", program_.base()) {}

    bool up() const { return program_.port() != 0; }
    std::string base() const { return program_.base(); }
    HubAccess access() const {
        HubAccess a;
        a.licence_base = base();
        return a;
    }

    std::string file_url(const std::string& path) const {
        return base() + "/" + kRepo + "/resolve/main/" + path;
    }

    // The bytes the hub serves for `path` of the test repository.
    std::string content(const std::string& path) const {
        auto client = net::HttpClient::build(direct());
        auto r = client->get(file_url(path));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? r->body : std::string();
    }

    // The requests so far whose target begins with `prefix`.
    std::vector<nlohmann::json> requests(const std::string& prefix) const {
        auto client = net::HttpClient::build(direct());
        auto r = client->get(base() + "/__requests");
        std::vector<nlohmann::json> out;
        if (!r) return out;
        for (const auto& seen : nlohmann::json::parse(r->body)) {
            if (seen["target"].get<std::string>().starts_with(prefix)) out.push_back(seen);
        }
        return out;
    }

private:
    static net::ClientOptions direct() {
        net::ClientOptions o;
        o.direct = true;
        return o;
    }

    CleanNetEnv clean_;
    FakeProgram program_{"fake_hub", {}};
    ScopedEnv endpoint_;
};

inline std::string network_hint() {
    return "\n\nЕсли вы за корпоративной сетью или прокси, проверьте доступ к доменам, которые отдают файл. "
           "Прокси и зеркало задаются в «Настройки → Сеть», а для CLI — переменными KELNO_PROXY и "
           "KELNO_HF_ENDPOINT. Офлайн-файл можно импортировать из «Ресурсов».";
}

}  // namespace kelno::downloader::test
