#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app_config.hpp"
#include "foundation/thread_check.hpp"
#include "shell/listeners.hpp"
#include "shell/policy.hpp"

namespace kelno::shell {
namespace {

using Kind = ListenTarget::Kind;

TEST(EventRouting, TargetsDecideWhoHears) {
    struct Case {
        const char* listener_window;
        ListenTarget target;
        std::optional<std::string> sent_to;
        bool heard;
    };
    const Case cases[] = {
        // A broadcast reaches every listener, whatever it asked for.
        {"main", {Kind::Any, ""}, std::nullopt, true},
        {"rag", {Kind::AnyLabel, "main"}, std::nullopt, true},
        // An event for a window reaches that window's Any listeners...
        {"main", {Kind::Any, ""}, "main", true},
        {"rag", {Kind::Any, ""}, "main", false},
        // ...and whoever asked for that label, in any window.
        {"rag", {Kind::AnyLabel, "main"}, "main", true},
        {"main", {Kind::AnyLabel, "rag"}, "main", false},
        {"main", {Kind::AnyLabel, "rag"}, "rag", true},
        // Labels are compared exactly.
        {"main", {Kind::Any, ""}, "Main", false},
        {"main", {Kind::AnyLabel, "agent"}, "agent_select", false},
    };
    for (const Case& c : cases) {
        Listener l{1, c.listener_window, "e", c.target, 7};
        EXPECT_EQ(receives(l, c.sent_to), c.heard)
            << "listener in " << c.listener_window << " (label '" << c.target.label << "'), sent to "
            << c.sent_to.value_or("<all>");
    }
}

TEST(ListenerTable, RegistrationsAreOwnedByTheirWindow) {
    ScopedThreadRole gui(ThreadRole::Gui);  // the table's rule
    ListenerTable table;
    const auto a = table.add("main", "chat:chunk", {}, 11);
    const auto b = table.add("main", "chat:chunk", {}, 12);
    const auto c = table.add("rag", "chat:chunk", {}, 13);
    const auto d = table.add("main", "голос-диктовка", {}, 14);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);

    auto handlers = [&](std::string_view event, std::optional<std::string> to = std::nullopt) {
        std::vector<std::uint64_t> out;
        for (const Listener* l : table.recipients(event, to)) out.push_back(l->handler);
        return out;
    };
    EXPECT_EQ(handlers("chat:chunk"), (std::vector<std::uint64_t>{11, 12, 13}));
    EXPECT_EQ(handlers("chat:chunk", "rag"), (std::vector<std::uint64_t>{13}));
    EXPECT_EQ(handlers("голос-диктовка"), (std::vector<std::uint64_t>{14}));
    EXPECT_TRUE(handlers("chat:chunk ").empty());

    // A page cannot undo another window's registration, nor one of another event.
    EXPECT_FALSE(table.remove("rag", "chat:chunk", a));
    EXPECT_FALSE(table.remove("main", "голос-диктовка", a));
    EXPECT_TRUE(table.remove("main", "chat:chunk", a));
    EXPECT_FALSE(table.remove("main", "chat:chunk", a));
    EXPECT_EQ(handlers("chat:chunk"), (std::vector<std::uint64_t>{12, 13}));

    // A reload or a closed window drops all of that window's registrations.
    table.remove_window("main");
    EXPECT_EQ(handlers("chat:chunk"), (std::vector<std::uint64_t>{13}));
    EXPECT_TRUE(handlers("голос-диктовка").empty());
    EXPECT_FALSE(table.remove("main", "голос-диктовка", d));
}

TEST(EventRouting, BatchCarriesNamesAndPayloadsIntact) {
    const std::string payloads[] = {R"({"файл":"a\"b.gguf","скачано":5})", "\"строка\\n\"", "null"};
    const Delivery batch[] = {
        {3, "runtime://progress", 1, payloads[0]},
        {4, "quote\"back\\slash\u2028", 2, payloads[1]},
        {5, "голос-диктовка", 3, payloads[2]},
    };
    const std::string script = delivery_script(batch);
    // The events travel as one array literal; it must read back exactly.
    const auto open = script.find("([");
    const auto close = script.rfind("])");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const auto array = nlohmann::json::parse(script.substr(open + 1, close - open), nullptr, false);
    ASSERT_TRUE(array.is_array()) << script;
    ASSERT_EQ(array.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(array[i][0], batch[i].handler);
        EXPECT_EQ(array[i][1]["event"], std::string(batch[i].event));
        EXPECT_EQ(array[i][1]["id"], batch[i].id);
        EXPECT_EQ(array[i][1]["payload"], nlohmann::json::parse(payloads[i]));
    }
}

TEST(WindowCapability, ShellCommandsByWindowAndContent) {
    using app_config::shell_command_allowed;
    const char* covered[] = {"main", "agent", "agent_select", "rag"};
    const char* page_calls[] = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                "plugin:app|version",  "plugin:dialog|open",    "plugin:window|destroy"};
    for (const char* window : covered) {
        for (const char* command : page_calls) {
            EXPECT_TRUE(shell_command_allowed(command, window, true)) << command << " in " << window;
            // Never for content other than the application's own page.
            EXPECT_FALSE(shell_command_allowed(command, window, false)) << command << " in " << window;
        }
        // Window-changing commands other than destroy, and every notification command.
        for (const char* command : {"plugin:window|close", "plugin:window|set_title", "plugin:window|hide",
                                    "plugin:notification|notify", "plugin:notification|is_permission_granted",
                                    "plugin:event|", "plugin:event|listen ", "event|listen", ""}) {
            EXPECT_FALSE(shell_command_allowed(command, window, true)) << command << " in " << window;
        }
    }
    // "models" and every other label may call no shell command, event registration included.
    for (const char* window : {"models", "Main", "main ", "ragx", ""}) {
        for (const char* command : page_calls) {
            EXPECT_FALSE(shell_command_allowed(command, window, true)) << command << " in " << window;
        }
    }
}

TEST(UriPolicy, OnlyTheOwnOriginIsShown) {
    const std::pair<const char*, UriKind> cases[] = {
        {"kelno://localhost", UriKind::Own},
        {"kelno://localhost/", UriKind::Own},
        {"kelno://localhost/index.html?x=1#top", UriKind::Own},
        {"KELNO://localhost/index.html", UriKind::Own},
        {"kelno://localhost.evil.example/", UriKind::Refused},
        {"kelno://localhost:8080/", UriKind::Refused},
        {"kelno://localhost@evil/", UriKind::Refused},
        {"kelno://other/", UriKind::Refused},
        {"https://example.com/docs", UriKind::External},
        {"HTTP://example.com", UriKind::External},
        {"file:///etc/passwd", UriKind::Refused},
        {"about:blank", UriKind::Refused},
        {"data:text/html,<b>x</b>", UriKind::Refused},
        {"javascript:alert(1)", UriKind::Refused},
        {"mailto:a@b.c", UriKind::Refused},
        {"", UriKind::Refused},
    };
    for (const auto& [uri, kind] : cases) EXPECT_EQ(classify_uri(uri), kind) << uri;
}

TEST(ReplyEnvelope, PageAlwaysGetsParseableAnswer) {
    struct Case {
        Result<std::string> answer;
        nlohmann::json expected;
    };
    const Case cases[] = {
        {std::string(R"({"ramUsedMb":1,"vramнеизвестна":true})"),
         {{"ok", true}, {"value", {{"ramUsedMb", 1}, {"vramнеизвестна", true}}}}},
        {std::string("null"), {{"ok", true}, {"value", nullptr}}},
        {std::string(""), {{"ok", true}, {"value", nullptr}}},
        {fail("команда chat пока недоступна"), {{"ok", false}, {"error", "команда chat пока недоступна"}}},
        {fail("quote \" and \\ and \n"), {{"ok", false}, {"error", "quote \" and \\ and \n"}}},
        // Invalid UTF-8 in an error text is replaced, not a broken reply.
        {fail("bad \xff byte"), {{"ok", false}, {"error", "bad \xef\xbf\xbd byte"}}},
        {std::string("{\"a\":"), {{"ok", false}, {"error", "the command answered with malformed JSON"}}},
    };
    for (const Case& c : cases) {
        const std::string text = reply_envelope(c.answer);
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        EXPECT_EQ(parsed, c.expected) << text;
    }
}

}  // namespace
}  // namespace kelno::shell
