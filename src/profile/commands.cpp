/*
 * Carries out the profile commands that the dispatcher finds by name through
 * profile_command_entries. Each handler takes its arguments and the account through the KELNO_
 * macros, then works on the ProfileState that AppContext shares for that account. It answers
 * either a failure text or JSON. get_profile, set_profile_tier and set_context answer the profile
 * view built from tier_requirements. память_сейчас answers a live memory reading, and
 * model_fit_batch answers one fit estimate per requested size.
 */
#include "profile/commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/command_args.hpp"
#include "foundation/utf8.hpp"
#include "profile/memory_fit.hpp"
#include "profile/memory_now.hpp"
#include "profile/state.hpp"
#include "profile/store.hpp"
#include "profile/view.hpp"

namespace kelno::profile {
namespace {

namespace fs = std::filesystem;

// set_context accepts 4096 to 262144 inclusive; 4095 or 262145 is refused with a message naming
// both bounds.
constexpr std::uint32_t kMinContext = 4096;
constexpr std::uint32_t kMaxContext = 262144;

CommandResult view_answer(const Profile& profile) { return profile_view_json(tier_requirements(profile)); }

// The tier the user asked for: none (automatic) for a missing, empty or
// blank text; otherwise the trimmed text in upper case must name a tier.
Result<std::optional<Tier>> requested_tier(const std::optional<std::string>& arg) {
    // Example: " t3 " trims to "t3", is upper-cased to "T3" and then parsed; "x" fails with the
    // trimmed text quoted in the message.
    if (!arg) return std::optional<Tier>();
    const std::string_view text = utf8::trim(*arg);
    if (text.empty()) return std::optional<Tier>();
    std::string upper(text);
    // Only ASCII a–z change; other bytes, including UTF-8 sequences, pass through untouched.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (auto tier = parse_tier(upper)) return std::optional<Tier>(*tier);
    return fail("неизвестный профиль «" + std::string(text) + "», ожидается T1…T5");
}

// The stored profile as it is, or a fresh (saved) measurement when there is none.
Profile stored_or_current(AppContext& app, const AccountScope& scope) {
    // When a saved profile exists it is answered as stored, with no new measurement.
    if (auto saved = read_saved_profile(scope.paths())) return std::move(*saved);
    return current_profile(app.state<ProfileState>(), scope);
}

void invoke_get_profile(AppContext& app, Invocation&& inv) {
    KELNO_ACCOUNT(account);
    answer(inv, view_answer(current_profile(app.state<ProfileState>(), *account)));
}

void invoke_set_profile_tier(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(tier_arg, args->get<std::optional<std::string>>("tier"));
    KELNO_ACCOUNT(account);
    KELNO_ARG(tier, requested_tier(*tier_arg));
    // A none tier from requested_tier, the automatic choice, is passed on unchanged.
    auto saved = force_tier(app.state<ProfileState>(), *account, *tier);
    if (!saved) return answer(inv, fail("не удалось сохранить профиль: " + saved.error()));
    answer(inv, view_answer(*saved));
}

void invoke_set_context(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(context, args->get("context", json::u32));
    KELNO_ACCOUNT(account);
    if (*context < kMinContext || *context > kMaxContext) {
        return answer(inv, fail("контекст " + std::to_string(*context) + " вне диапазона " +
                                std::to_string(kMinContext) + "…" + std::to_string(kMaxContext)));
    }
    const UserPaths* paths = &account->paths();
    std::error_code ec;
    // The folder is created first because the file is written inside it; create_directories also
    // succeeds when the folder already exists.
    fs::create_directories(paths->profile_dir, ec);
    if (ec) return answer(inv, fail(with_os_error("не удалось создать папку настроек: ", ec)));
    // The context is stored as decimal text in the file "context", replacing any earlier value.
    if (auto st = replace_file(paths->profile_dir / "context", std::to_string(*context)); !st) {
        return answer(inv, fail("не удалось сохранить контекст: " + st.error()));
    }
    answer(inv, view_answer(stored_or_current(app, *account)));
}

// The most sizes one estimate call takes.
constexpr std::size_t kMaxFitSizes = 100;

void invoke_memory_now(AppContext& app, Invocation&& inv) {
    ProfileState& state = app.state<ProfileState>();
    // Reads live memory through the sources and VRAM state kept in ProfileState, without touching
    // the account's profile.
    answer(inv, memory_now_json(memory_now(state.sources, state.vram)));
}

void invoke_model_fit_batch(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(sizes, args->get<std::vector<std::uint64_t>>("sizes"));
    KELNO_ACCOUNT(account);
    // More than kMaxFitSizes sizes are refused as a whole; an empty list answers with no
    // estimates.
    if (sizes->size() > kMaxFitSizes) return answer(inv, fail("слишком много файлов для проверки"));
    ProfileState& state = app.state<ProfileState>();
    const Profile profile = current_profile(state, *account);
    // Memory is read once and every size is estimated against that same reading, so the rows of
    // one answer agree with each other.
    const FitMemory memory = fit_memory(profile.hardware, memory_now(state.sources, state.vram));
    std::vector<FitEstimate> rows;
    rows.reserve(sizes->size());
    // Rows keep the order of the requested sizes, and a duplicate size gets its own row.
    for (const std::uint64_t size : *sizes) rows.push_back(estimate_fit(size, memory));
    answer(inv, fit_estimates_json(rows));
}

// The names are in byte order, with the Cyrillic name last.
constexpr std::array kEntries{
    NamedEntry{"get_profile", &invoke_get_profile},  NamedEntry{"model_fit_batch", &invoke_model_fit_batch},
    NamedEntry{"set_context", &invoke_set_context},  NamedEntry{"set_profile_tier", &invoke_set_profile_tier},
    NamedEntry{"память_сейчас", &invoke_memory_now},
};

}  // namespace

// A view of the static array, valid for the whole run of the program.
std::span<const NamedEntry> profile_command_entries() { return kEntries; }

}  // namespace kelno::profile
