// Proxy choice, hub endpoint and proxy values: pure decisions, no network.

#include "net/hub.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support.hpp"

namespace kelno::net {
namespace {

constexpr const char* kUnset = nullptr;

TEST(ProxyUrl, PrecedenceOfEnvironmentAndSettings) {
    struct Case {
        const char* kelno;
        const char* https;
        const char* http;
        std::string settings;
        std::optional<std::string> expected;
        bool settings_read;
    };
    const Case cases[] = {
        {kUnset, kUnset, kUnset, "", std::nullopt, true},
        {"http://a:1", "http://b:2", "http://c:3", "http://s:4", "http://a:1", false},
        {" \t http://a:1 \n", kUnset, kUnset, "", "http://a:1", false},
        {"   ", "http://b:2", "http://c:3", "", "http://b:2", false},
        {"", "", "http://c:3", "http://s:4", "http://c:3", false},
        {"\xC2\xA0\xE3\x80\x80", kUnset, "c:3", "", "c:3", false},    // NBSP and ideographic space only
        {"\xFF\xFE", "http://b:2", kUnset, "", "http://b:2", false},  // not UTF-8: unset
        {kUnset, kUnset, kUnset, "  socks5://s:1080 \n", "socks5://s:1080", true},
        {kUnset, " ", kUnset, " \t ", std::nullopt, true},
    };
    for (const auto& c : cases) {
        CleanNetEnv clean;
        ScopedEnv k("KELNO_PROXY", c.kelno), s("HTTPS_PROXY", c.https), h("HTTP_PROXY", c.http);
        bool read = false;
        auto got = proxy_url([&] {
            read = true;
            return NetworkConfig{c.settings, ""};
        });
        EXPECT_EQ(got, c.expected) << (c.kelno ? c.kelno : "-") << " / " << c.settings;
        EXPECT_EQ(read, c.settings_read) << (c.kelno ? c.kelno : "-") << " / " << c.settings;
    }
}

TEST(HubEndpoint, EnvironmentThenSettingsNormalised) {
    struct Case {
        const char* env;
        std::string settings;
        std::string expected;
    };
    const std::string def(kDefaultHubEndpoint);
    const Case cases[] = {
        {kUnset, "", def},
        {kUnset, "  https://mirror.example/  ", "https://mirror.example"},
        {kUnset, "http://127.0.0.1:8080/hub/", "http://127.0.0.1:8080/hub"},
        {kUnset, "HTTPS://MIRROR.EXAMPLE", def},  // the scheme test is case-sensitive
        {kUnset, "mirror.example", def},
        {"https://hub.local///", "https://other", "https://hub.local"},
        {"ftp://mirror.example", "https://valid.example", def},  // refused: settings not consulted
        {"https://", "https://valid.example", def},
        {"   ", "http://from-settings", "http://from-settings"},
    };
    for (const auto& c : cases) {
        CleanNetEnv clean;
        ScopedEnv e("KELNO_HF_ENDPOINT", c.env);
        EXPECT_EQ(hub_endpoint([&] {
                      return NetworkConfig{"", c.settings};
                  }),
                  c.expected)
            << (c.env ? c.env : "-") << " / " << c.settings;
    }
    EXPECT_EQ(def, "https://huggingface.co");
}

TEST(HubUrl, JoinsWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"https://h/", "/api/models", "https://h/api/models"},
        {"https://h", "api/models?limit=1", "https://h/api/models?limit=1"},
        {"https://h///", "///x%20y", "https://h/x%20y"},
        {"https://h/sub", "a/b/", "https://h/sub/a/b/"},
    };
    for (const auto& c : cases) EXPECT_EQ(hub_url(c.base, c.path), c.expected);
}

TEST(CheckedProxy, AcceptsTheKnownSchemesAndFillsPorts) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", "http://127.0.0.1:3128/"},
        {"http://proxy.example", "http://proxy.example:80/"},
        {"https://proxy.example", "https://proxy.example:443/"},
        {"socks5://127.0.0.1", "socks5://127.0.0.1:1080/"},
        {"socks5h://proxy.example:9050", "socks5h://proxy.example:9050/"},
        {"SOCKS4A://proxy.example", "socks4a://proxy.example:1080/"},
        {"http://user:pw@[::1]:8080", "http://user:pw@[::1]:8080/"},
    };
    for (const auto& c : cases) {
        auto got = checked_proxy(c.value);
        ASSERT_TRUE(got) << c.value << ": " << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(CheckedProxy, RefusalNamesTheValueWithoutItsPassword) {
    struct Case {
        const char* value;
        const char* prefix;
    };
    const Case cases[] = {
        {"ftp://proxy.example:21",
         "недопустимый адрес прокси ftp://proxy.example:21: неподдерживаемая схема ftp"},
        {"http://", "недопустимый адрес прокси http://: "},
        {"http://user:s3cret@proxy example:8080",
         "недопустимый адрес прокси http://user:***@proxy example:8080: "},
        {"http://proxy.example:99999", "недопустимый адрес прокси http://proxy.example:99999: "},
    };
    for (const auto& c : cases) {
        auto got = checked_proxy(c.value);
        ASSERT_FALSE(got) << c.value << " -> " << *got;
        EXPECT_TRUE(got.error().starts_with(c.prefix)) << got.error();
        EXPECT_EQ(got.error().find("s3cret"), std::string::npos) << got.error();
    }
}

TEST(HttpClient, RefusedProxyIsAnErrorNotADirectConnection) {
    CleanNetEnv clean;
    ScopedEnv k("KELNO_PROXY", "gopher://proxy.example:70");
    auto client = http_client();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(),
              "не удалось создать HTTP-клиент: недопустимый адрес прокси gopher://proxy.example:70: "
              "неподдерживаемая схема gopher");
}

}  // namespace
}  // namespace kelno::net
