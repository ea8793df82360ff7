/*
 * Each auth command reads its named arguments from the invocation, calls the matching function of
 * accounts.hpp and answers with JSON text or the error. Sessions come back through user_json,
 * while the profile list and a deletion result are written here. auth_command_entries hands out
 * the fixed table of names and entry functions.
 */
#include "auth/commands.hpp"

#include <array>

#include "auth/accounts.hpp"
#include "core/command_args.hpp"
#include "foundation/json.hpp"

namespace kelno::auth {
namespace {

// A failed result answers with its error text; a success answers with the user_json object.
void answer_session(Invocation& inv, const Result<IssuedSession>& issued) {
    if (!issued) return answer(inv, fail(issued.error()));
    answer(inv, user_json(*issued));
}

void invoke_auth_register(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(login, a->get<std::string>("login"));
    KELNO_ARG(password, a->get<std::string>("password"));
    KELNO_ARG(display_name, a->get<std::string>("display_name"));
    answer_session(inv, register_account(app, *login, *password, *display_name));
}

void invoke_auth_login(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(login, a->get<std::string>("login"));
    KELNO_ARG(password, a->get<std::string>("password"));
    KELNO_ARG(remember_me, a->get<bool>("remember_me"));
    answer_session(inv, sign_in(app, *login, *password, *remember_me));
}

void invoke_auth_guest(AppContext& app, Invocation&& inv) { answer_session(inv, sign_in_as_guest(app)); }

void invoke_auth_session(AppContext& app, Invocation&& inv) { answer_session(inv, restore_session(app)); }

void invoke_auth_logout(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(token, a->get<std::string>("token"));
    // The token string is moved into a SessionToken, and sign_out's Status is answered as is.
    answer_status(inv, sign_out(app, SessionToken{std::move(*token)}));
}

// Always answers the JSON literal true, with no check.
void invoke_auth_remember_supported(AppContext&, Invocation&& inv) { answer(inv, std::string("true")); }

void invoke_auth_profiles_list(AppContext& app, Invocation&& inv) {
    auto profiles = list_profiles(app);
    if (!profiles) return answer(inv, fail(profiles.error()));
    json::Writer w;
    w.begin_array();
    for (const auto& p : *profiles) {
        // Example: two accounts give
        // [{"login":"ann","displayName":"Ann"},{"login":"bob","displayName":"Bob"}], in
        // list_profiles' order.
        w.begin_object().member("login", p.login).member("displayName", p.display_name).end_object();
    }
    w.end_array();
    answer(inv, w.take());
}

void invoke_auth_profile_delete(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(a, inv);
    KELNO_ARG(login, a->get<std::string>("login"));
    KELNO_ARG(password, a->get<std::string>("password"));
    auto removed = delete_account(app, *login, *password);
    if (!removed) return answer(inv, fail(removed.error()));
    json::Writer w;
    w.begin_object()
        .member("login", removed->login)
        .member("privateDataRemoved", removed->private_data_removed)
        .end_object();
    answer(inv, w.take());
}

// Listed in name order; each name maps to one entry function above.
constexpr std::array kEntries{
    NamedEntry{"auth_guest", &invoke_auth_guest},
    NamedEntry{"auth_login", &invoke_auth_login},
    NamedEntry{"auth_logout", &invoke_auth_logout},
    NamedEntry{"auth_profile_delete", &invoke_auth_profile_delete},
    NamedEntry{"auth_profiles_list", &invoke_auth_profiles_list},
    NamedEntry{"auth_register", &invoke_auth_register},
    NamedEntry{"auth_remember_supported", &invoke_auth_remember_supported},
    NamedEntry{"auth_session", &invoke_auth_session},
};

}  // namespace

std::span<const NamedEntry> auth_command_entries() { return kEntries; }

}  // namespace kelno::auth
