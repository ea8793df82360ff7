// The HTTP client against the fake hub and the fake proxy on loopback.

#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "settings/store.hpp"
#include "support.hpp"
#include "support/test_session.hpp"

namespace kelno::net {
namespace {

using namespace std::chrono_literals;

class HttpClientFakes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        hub_ = new FakeProgram("fake_hub", {});
        proxy_ = new FakeProgram("fake_proxy", {"--log", proxy_log().string()});
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete hub_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_NE(hub_->port(), 0) << "fake_hub did not start (KELNO_TEST_BIN_DIR?)";
        ASSERT_NE(proxy_->port(), 0) << "fake_proxy did not start";
    }

    static std::filesystem::path proxy_log() { return dir_->path() / "proxy.log"; }
    static std::string proxy_seen() { return test::read_file(proxy_log()); }

    // The last request the hub recorded, asked directly.
    static nlohmann::json last_hub_request() {
        auto direct = HttpClient::build({});
        EXPECT_TRUE(direct);
        auto r = direct->get(hub_->base() + "/__requests");
        EXPECT_TRUE(r) << r.error();
        auto all = nlohmann::json::parse(r->body);
        return all.empty() ? nlohmann::json() : all.back();
    }

    static test::TempDir* dir_;
    static FakeProgram* hub_;
    static FakeProgram* proxy_;
};

test::TempDir* HttpClientFakes::dir_ = nullptr;
FakeProgram* HttpClientFakes::hub_ = nullptr;
FakeProgram* HttpClientFakes::proxy_ = nullptr;

TEST_F(HttpClientFakes, HubRequestsGoThroughTheProxyWithOurUserAgent) {
    const std::string p = std::to_string(proxy_->port());
    const std::string h = std::to_string(hub_->port());
    struct Case {
        const char* variable;  // null: the proxy comes from the settings
        std::string proxy;
        std::string proxy_line;
        const char* via;
        const char* hub_host = "127.0.0.1";
    };
    const Case cases[] = {
        {"KELNO_PROXY", "http://127.0.0.1:" + p, "GET http://127.0.0.1:" + h + "/api/models?limit=1",
         "1.1 fake-proxy"},
        {"HTTPS_PROXY", "127.0.0.1:" + p, "GET http://127.0.0.1:" + h + "/api/models?limit=1",
         "1.1 fake-proxy"},
        {"HTTP_PROXY", "socks5://127.0.0.1:" + p, "SOCKS5 127.0.0.1:" + h, ""},
        // socks5h: the proxy resolves the hub's name.
        {"KELNO_PROXY", "socks5h://127.0.0.1:" + p, "SOCKS5 localhost:" + h, "", "localhost"},
        {nullptr, "  127.0.0.1:" + p + "  ", "GET http://127.0.0.1:" + h + "/api/models?limit=1",
         "1.1 fake-proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        CleanNetEnv clean;
        ScopedEnv endpoint("KELNO_HF_ENDPOINT", "http://" + std::string(c.hub_host) + ":" + h + "/");
        std::optional<ScopedEnv> var;
        if (c.variable) var.emplace(c.variable, c.proxy);
        const auto settings = [&] { return NetworkConfig{c.variable ? "" : c.proxy, ""}; };
        std::filesystem::remove(proxy_log());

        auto client = http_client(settings);
        ASSERT_TRUE(client) << client.error();
        auto r = client->get(hub_url(hub_endpoint(settings), "api/models?limit=1"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->head.status, 200);
        ASSERT_NE(r->head.header("content-type"), nullptr);
        EXPECT_EQ(*r->head.header("CONTENT-TYPE"), "application/json");
        auto models = nlohmann::json::parse(r->body);
        ASSERT_EQ(models.size(), 1u);
        EXPECT_EQ(models[0]["id"], "kelno-test/tiny-chat-GGUF");

        EXPECT_NE(proxy_seen().find(c.proxy_line), std::string::npos) << proxy_seen();
        auto seen = last_hub_request();
        EXPECT_EQ(seen["target"], "/api/models?limit=1");
        EXPECT_EQ(seen["userAgent"], "kelno/1.12.25");
        EXPECT_EQ(seen["via"], c.via);
    }
}

// A proxy URL with a password, stored in the account's settings (which keep
// the password separately), reaches the client whole and carries the requests.
TEST_F(HttpClientFakes, AnAccountsProxyWithAPasswordCarriesTheRequests) {
    CleanNetEnv clean;
    test::TempAppdata appdata;
    ASSERT_TRUE(appdata.open("kelno-net"));
    App app;
    test::TestSession session(app);
    ASSERT_TRUE(session.begin("u1"));
    auto account = app.account();
    ASSERT_TRUE(account) << account.error();
    const std::string proxy = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy_->port());
    auto saved = settings::update_settings(**account, [&](settings::AppSettings& s) {
        s.network.proxy = proxy;
        s.network.hf_endpoint = hub_->base();
        return Status{};
    });
    ASSERT_TRUE(saved) << saved.error();

    const SettingsSource source = account_network_settings(*account);
    EXPECT_EQ(source().proxy, proxy);
    std::filesystem::remove(proxy_log());
    auto client = http_client(source);
    ASSERT_TRUE(client) << client.error();
    auto r = client->get(hub_url(hub_endpoint(source), "api/models?limit=1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head.status, 200);
    EXPECT_NE(proxy_seen().find("GET " + hub_->base() + "/api/models?limit=1"), std::string::npos)
        << proxy_seen();
    EXPECT_EQ(last_hub_request()["via"], "1.1 fake-proxy");
}

TEST_F(HttpClientFakes, WithoutAnyProxyTheRequestGoesDirect) {
    CleanNetEnv clean;
    std::filesystem::remove(proxy_log());
    auto client = http_client();  // nobody signed in: no settings proxy either
    ASSERT_TRUE(client) << client.error();
    EXPECT_FALSE(client->options().proxy);
    auto r = client->get(hub_->base() + "/status/404/x", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head.status, 404);  // an error status is a response, not a failure
    EXPECT_EQ(r->body, "status 404");
    EXPECT_EQ(last_hub_request()["userAgent"], "kelno/1.12.25");
    EXPECT_EQ(proxy_seen(), "");
}

TEST_F(HttpClientFakes, AHeaderValueWithALineBreakIsNeverSent) {
    CleanNetEnv clean;
    auto client = http_client();
    ASSERT_TRUE(client) << client.error();
    const nlohmann::json before = last_hub_request();
    for (const char* value : {"Bearer k\r\nX-Injected: 1", "Bearer k\n", "Bearer \x7f"}) {
        auto r = client->post(hub_->base() + "/status/200/x", {{"Authorization", value}}, "{}");
        ASSERT_FALSE(r) << value;
        EXPECT_EQ(r.error(), "недопустимые символы в заголовке запроса Authorization");
    }
    EXPECT_EQ(last_hub_request(), before);  // nothing reached the server
}

TEST_F(HttpClientFakes, ReadTimeLimitCutsOnlySilence) {
    struct Case {
        const char* path;
        bool completes;
    };
    // Limit 1 s: six pieces 300 ms apart take longer than that in total but
    // never fall silent for a second; a 4 s gap does.
    const Case cases[] = {
        {"/trickle?chunks=6&gap_ms=300", true},
        {"/trickle?chunks=2&gap_ms=4000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CleanNetEnv clean;
        ClientOptions options;
        options.read_timeout = 1s;
        auto client = HttpClient::build(options);
        ASSERT_TRUE(client);
        const auto start = std::chrono::steady_clock::now();
        auto r = client->get(hub_->base() + c.path);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.completes) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->body.size(), 6u * 6u);
            EXPECT_GT(took, 1s);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find("no data received for 1000 milliseconds"), std::string::npos)
                << r.error();
            EXPECT_LT(took, 3500ms);
        }
    }
}

TEST_F(HttpClientFakes, StreamedBodyCanBeDeclinedOrStopped) {
    CleanNetEnv clean;
    auto client = HttpClient::build({});
    ASSERT_TRUE(client);
    const std::string url = hub_->base() + "/trickle?chunks=3&gap_ms=10";

    std::string got;
    auto declined = client->get_streamed(
        url, {}, [](const ResponseHead& h) { return h.status != 200; },
        [&](std::string_view d) {
            got.append(d);
            return true;
        });
    ASSERT_TRUE(declined) << declined.error();
    EXPECT_EQ(declined->status, 200);
    EXPECT_EQ(got, "");

    auto stopped = client->get_streamed(url, {}, {}, [](std::string_view) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "передача прервана");
}

}  // namespace
}  // namespace kelno::net
