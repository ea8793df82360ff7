#include "chat/turn.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "agent/chat_support.hpp"
#include "chat/attachments.hpp"
#include "chat/stream.hpp"
#include "chat/turn_records.hpp"
#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "foundation/utf8.hpp"
#include "net/http_client.hpp"
#include "recipes/catalog.hpp"
#include "settings/store.hpp"

namespace kelno::chat {
namespace {

constexpr std::uint32_t kDefaultMaxTokens = 4096;

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

void put_first(std::vector<TurnMessage>& messages, std::string content) {
    messages.insert(messages.begin(), TurnMessage{"system", std::move(content), {}});
}

std::string profile_line(const Session& session) {
    const auto or_unset = [](std::string_view s) {
        return s.empty() ? std::string("не указано") : std::string(s);
    };
    return "Локальный профиль пользователя: имя «" + or_unset(session.display_name) + "», login «" +
           or_unset(session.login.value()) +
           "». Используй это как устойчивый контекст пользователя. Пароль и секреты не передаются в модель.";
}

// Every "system" message from the first one on joined into one message in
// front (blank contents dropped); the other messages keep their order.
void merge_system_messages(std::vector<TurnMessage>& messages) {
    std::size_t first = 0;
    while (first < messages.size() && messages[first].role != "system") ++first;
    if (first == messages.size()) return;
    std::vector<TurnMessage> kept(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
    std::string joined;
    bool any = false;
    for (std::size_t i = first; i < messages.size(); ++i) {
        if (messages[i].role != "system") {
            kept.push_back(std::move(messages[i]));
            continue;
        }
        if (blank(messages[i].content)) continue;
        if (any) joined += "\n\n";
        joined += messages[i].content;
        any = true;
    }
    messages = std::move(kept);
    if (any) put_first(messages, std::move(joined));
}

// The catalogue's values where set, else the safe ones; all four safe ones
// when the catalogue cannot be read or its values fail the check.
agent::SamplingValues catalog_sampling() {
    const agent::SamplingValues safe;
    const auto unusable = [&](const std::string& why) {
        std::fprintf(stderr, "параметры выборки не из каталога, беру безопасные: %s\n", why.c_str());
        return safe;
    };
    auto catalog = recipes::load_recipe_catalog();
    if (!catalog) return unusable(catalog.error());
    agent::SamplingValues v = safe;
    if (catalog->sampling) {
        const recipes::SamplingSection& s = *catalog->sampling;
        v.temperature = s.temperature.value_or(safe.temperature);
        v.top_p = s.top_p.value_or(safe.top_p);
        v.top_k = s.top_k.value_or(safe.top_k);
        v.repeat_penalty = s.repeat_penalty.value_or(safe.repeat_penalty);
    }
    if (auto checked = agent::validate_sampling(v); !checked) return unusable(checked.error());
    return v;
}

std::string request_body(const std::vector<TurnMessage>& messages, const agent::SamplingValues& sampling,
                         std::uint32_t max_tokens, const agent::ModelEndpoint& endpoint) {
    json::Writer w;
    w.begin_object();
    agent::apply_sampling(w, sampling);
    w.key("messages").begin_array();
    for (const TurnMessage& m : messages) {
        w.begin_object().member("role", m.role).member("content", m.content);
        if (!m.attachments.empty()) {
            w.key("attachments").begin_array();
            for (const std::string& id : m.attachments) w.value(id);
            w.end_array();
        }
        w.end_object();
    }
    w.end_array();
    w.member("max_tokens", max_tokens).member("stream", true);
    // llama-server reports the token counts of a streamed answer in a last
    // chunk only when asked for them.
    w.key("stream_options").begin_object().member("include_usage", true).end_object();
    agent::apply_model_and_template_vars(endpoint, w);
    w.end_object();
    return w.take();
}

// The outside server's address without surrounding blanks and trailing "/".
std::string external_base(std::string_view url) {
    std::string_view base = utf8::trim(url);
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

}  // namespace

const json::Record<TurnMessage>& turn_message_record() {
    static const auto record = json::record<TurnMessage>(
        "ChatMessage", {
                           json::field("role", &TurnMessage::role, json::required()),
                           json::field("content", &TurnMessage::content, json::required()),
                           json::field("attachments", &TurnMessage::attachments,
                                       json::or_default(std::vector<std::string>{})),
                       });
    return record;
}

Result<std::uint64_t> stream_chat(AppContext& app, TurnRequest request) {
    // 1. The signed-in account.
    KELNO_ASSIGN_OR_RETURN(const AccountHandle scope, account_of(app));
    // 2. From here the turn counts as model use, however it ends.
    const agent::ModelActivityGuard activity;
    // 3.
    const auto start = std::chrono::steady_clock::now();
    // 4-5. The server and its address. The settings are read once for the turn.
    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings settings, settings::load_settings(*scope));
    KELNO_ASSIGN_OR_RETURN(const agent::ModelEndpoint endpoint, agent::model_endpoint(app, *scope, settings));
    const auto* local = std::get_if<agent::LocalEndpoint>(&endpoint);
    const auto* outside = std::get_if<engine::ExternalEngine>(&endpoint);
    const std::string base = local != nullptr ? local->base : external_base(outside->url);
    // 6. Still the signed-in account.
    if (!scope->still_current()) return fail("требуется вход в Kelno");
    const Session& session = scope->session();

    std::vector<TurnMessage>& messages = request.messages;
    // 7. The user's identity.
    if (!session.login.value().empty() || !session.display_name.empty())
        put_first(messages, profile_line(session));
    // 8. The attached files of every message, in order, repeats kept.
    std::vector<std::string> ids;
    for (const TurnMessage& m : messages) ids.insert(ids.end(), m.attachments.begin(), m.attachments.end());
    KELNO_ASSIGN_OR_RETURN(const std::optional<std::string> attached, attachments_block(scope->paths(), ids));
    if (attached) put_first(messages, *attached);
    // 9. Fragments found for the last user message.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "user") continue;
        if (auto fragments = agent::rag_fragments_block(*scope, it->content))
            put_first(messages, std::move(*fragments));
        break;
    }
    // 10. The request id, and the generation task whose token a stop sets.
    const std::uint64_t drawn = agent::request_counter().fetch_add(1);
    const std::uint64_t request_id = request.request_id.value_or(drawn);
    const AccountTask task = scope->start_task(AccountScope::TaskKind::Generation);
    // 11. The model's own system prompt.
    const auto config = agent::active_model_config(*scope, settings);
    if (config && !blank(config->system_prompt)) put_first(messages, config->system_prompt);
    // 12. One system message.
    merge_system_messages(messages);
    // 13. Sampling: the catalogue's, then the model's own values.
    agent::SamplingValues sampling = catalog_sampling();
    if (config) {
        sampling.temperature = config->temperature.value_or(sampling.temperature);
        sampling.top_k = config->top_k.value_or(sampling.top_k);
        sampling.top_p = config->top_p.value_or(sampling.top_p);
        sampling.repeat_penalty = config->repeat_penalty.value_or(sampling.repeat_penalty);
    }
    // 14. The answer's length limit.
    const std::uint32_t max_tokens =
        config && config->max_tokens ? *config->max_tokens : request.max_tokens.value_or(kDefaultMaxTokens);
    // 15.
    const std::string body = request_body(messages, sampling, max_tokens, endpoint);
    // 16. A client of the turn's own, straight to the server.
    const std::chrono::milliseconds limit = app.state<ChatLimits>().turn;
    net::ClientOptions options;
    options.direct = true;
    options.connect_timeout = limit;
    options.total_timeout = limit;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return fail("не удалось создать HTTP-клиент: " + client.error());
    // 17. The local server always wants its key; an outside one when it has one.
    std::vector<net::Header> headers{{"Content-Type", "application/json"}};
    const std::string_view key =
        local != nullptr ? std::string_view(local->api_key) : utf8::trim(outside->api_key);
    if (!key.empty()) headers.push_back({"Authorization", "Bearer " + std::string(key)});
    // 18-19. Send, then read the answer.
    KELNO_ASSIGN_OR_RETURN(const StreamEnd end,
                           read_chat_stream(app, *client, base + "/v1/chat/completions", headers, body,
                                            request_id, [&task] { return task.stop_requested(); }));
    // 20. Only a finished answer is recorded.
    if (!end.stopped) record_chat_turn(task, end.figures, start);
    return request_id;
    // 21. `activity` ends the model use here, and on every earlier way out.
}

}  // namespace kelno::chat
