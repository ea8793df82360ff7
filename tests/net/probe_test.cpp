// The network probe and its command against the fake hub.

#include "net/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "core/command_args.hpp"
#include "core/session.hpp"
#include "net/commands.hpp"
#include "support.hpp"
#include "support/command_call.hpp"
#include "support/test_session.hpp"

namespace kelno::net {
namespace {

using namespace std::chrono_literals;

// A loopback socket that listens: with `accept_none` it completes the
// handshake (the kernel does) but never reads or answers; closed, its port
// refuses connections.
class LoopbackPort {
public:
    LoopbackPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackPort() { close_now(); }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class SignedIn {
public:
    SignedIn() { sign_in(); }
    void sign_in() {
        (void)session_.begin(
            IssuedSession{UserId{"u1"}, Login{"user"}, "User", SessionToken{"probe-token"}, false});
    }
    void sign_out() { session_.end(); }
    bool ok() const { return session_.active(); }

    App app;

private:
    test::TestSession session_{app};
};

class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hub_ = new FakeProgram("fake_hub", {}); }
    static void TearDownTestSuite() { delete hub_; }
    void SetUp() override { ASSERT_NE(hub_->port(), 0) << "fake_hub did not start (KELNO_TEST_BIN_DIR?)"; }

    static FakeProgram* hub_;
    CleanNetEnv clean_;
};

FakeProgram* Probe::hub_ = nullptr;

TEST_F(Probe, ReportsWhatTheHubAnswered) {
    struct Case {
        const char* prefix;  // put before "api/models?limit=1" on the hub
        bool ok;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {"", true, 200, "соединение работает"},
        {"/missing", false, 404, "сервер ответил 404 Not Found"},
        {"/status/503", false, 503, "сервер ответил 503 Service Unavailable"},
        {"/status/599", false, 599, "сервер ответил 599 <unknown status code>"},
        {"/moved", true, 200, "соединение работает"},  // the redirect is followed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string endpoint = hub_->base() + c.prefix;
        ScopedEnv e("KELNO_HF_ENDPOINT", endpoint + "/");
        auto r = probe_hub();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->endpoint, endpoint);
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->detail, c.detail);
        EXPECT_FALSE(r->proxy_configured);
        EXPECT_LT(r->ms, 5000u);
    }
}

TEST_F(Probe, NoResponseIsAReportWithStatusZero) {
    LoopbackPort silent;
    LoopbackPort closed;  // made while `silent` holds its port, so the two differ
    closed.close_now();
    struct Case {
        std::string endpoint;
        ProbeLimits limits;
        std::uint64_t min_ms, max_ms;
        const char* detail_part;
    };
    const Case cases[] = {
        // Refused at once, far inside the 10 s connect limit.
        {closed.base(), ProbeLimits{}, 0, 3000, "onnect"},
        // Accepted but never answered: ends at the total limit (the library
        // may end it a hair early by our clock).
        {silent.base(), ProbeLimits{10s, 400ms}, 350, 3000, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        ScopedEnv e("KELNO_HF_ENDPOINT", c.endpoint);
        auto r = probe_hub(c.limits);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->status, 0);
        EXPECT_NE(r->detail.find(c.detail_part), std::string::npos) << r->detail;
        EXPECT_GE(r->ms, c.min_ms);
        EXPECT_LT(r->ms, c.max_ms);
    }
}

TEST_F(Probe, GoesThroughTheConfiguredProxy) {
    test::TempDir dir;
    FakeProgram proxy("fake_proxy", {"--log", (dir.path() / "log").string()});
    ASSERT_NE(proxy.port(), 0);
    const std::string hub_address = "127.0.0.1:" + std::to_string(hub_->port());
    struct Case {
        std::string endpoint;
        bool ok;
        int status;
        std::string proxy_line;
    };
    const Case cases[] = {
        {"http://" + hub_address, true, 200, "GET http://" + hub_address + "/api/models?limit=1"},
        // Through a tunnel: the proxy's "200 Connection established" is not
        // the hub's answer; the hub speaks no TLS, so no answer arrives.
        {"https://" + hub_address, false, 0, "CONNECT " + hub_address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        std::filesystem::remove(dir.path() / "log");
        ScopedEnv e("KELNO_HF_ENDPOINT", c.endpoint);
        ScopedEnv p("KELNO_PROXY", proxy.base());
        auto r = probe_hub(ProbeLimits{2s, 5s});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, c.ok) << r->detail;
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->proxy_configured);
        EXPECT_EQ(test::read_file(dir.path() / "log"), c.proxy_line + "\n");
    }
}

TEST_F(Probe, ProxyTheLibraryRefusesFailsTheProbe) {
    ScopedEnv e("KELNO_HF_ENDPOINT", hub_->base());
    ScopedEnv p("KELNO_PROXY", "ftp://127.0.0.1:1");
    auto r = probe_hub();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "недопустимый адрес прокси ftp://127.0.0.1:1: неподдерживаемая схема ftp");
}

// The command as the page calls it: login first, then the object in its
// key order.
TEST_F(Probe, CommandNeedsLoginAndAnswersTheObject) {
    const auto* info = commands::find("network_probe");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, commands::Kind::Async);
    const Entry entry = test::find_entry(net_command_entries(), "network_probe");
    ASSERT_NE(entry, nullptr);

    SignedIn user;
    App& app = user.app;
    auto run = [&] { return test::answer_of(entry, app, "network_probe"); };
    ScopedEnv e("KELNO_HF_ENDPOINT", hub_->base());
    user.sign_out();

    auto anonymous = run();
    ASSERT_TRUE(anonymous);
    ASSERT_FALSE(*anonymous);
    EXPECT_EQ(anonymous->error(), "требуется вход в Kelno");

    user.sign_in();
    ASSERT_TRUE(user.ok());
    auto answer = run();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    auto obj = nlohmann::ordered_json::parse(**answer);
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"endpoint", "ok", "status", "ms", "proxyConfigured", "detail"}));
    EXPECT_EQ(obj["endpoint"], hub_->base());
    EXPECT_EQ(obj["ok"], true);
    EXPECT_EQ(obj["status"], 200);
    EXPECT_TRUE(obj["ms"].is_number_unsigned());
    EXPECT_EQ(obj["proxyConfigured"], false);
    EXPECT_EQ(obj["detail"], "соединение работает");
}

}  // namespace
}  // namespace kelno::net
