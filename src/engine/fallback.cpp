/*
 * Decides the order in which installed llama.cpp builds are tried and starts the server with the
 * first one that launches. ordered_plans turns the runtime list, the selected runtime and the
 * fallback policy into LaunchPlans. start_with_fallback calls the launch callback on each plan in
 * turn and collects each failure. When the policy allows it, a final CPU-only attempt follows.
 * start_sidecar_with_fallback supplies the settings, the runtime list and spawn_llama_server as
 * the callback, and any fallback is announced through publish_note.
 */
#include "engine/fallback.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/account_scope.hpp"
#include "foundation/utf8.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"

namespace kelno::engine {
namespace {

constexpr std::size_t kAttemptPreview = 300;

// For a runtime named b1234 with backend cuda, this gives "b1234 (cuda)".
std::string label_of(const LaunchPlan& plan) { return plan.runtime_name + " (" + plan.backend + ")"; }

std::string attempts_text(const std::vector<std::string>& attempts) {
    std::string out;
    for (const auto& a : attempts) {
        if (!out.empty()) out += "; ";
        out += a;
    }
    return out;
}

// Sends one note to three places: the process's capped log with the prefix, standard error, and
// the process's runtime_note.
void publish_note(SidecarProcess& process, const std::string& note) {
    push_log_line(*process.log, process.log_cap, "откат: " + note);
    std::fprintf(stderr, "откат: %s\n", note.c_str());
    process.runtime_note = note;
}

}  // namespace

std::vector<LaunchPlan> ordered_plans(const RuntimeChoice& choice) {
    // Only rows that launchable() accepts are considered; the others never become plans.
    const settings::FallbackChain chain = settings::parse_fallback_chain(choice.fallback_policy);
    std::vector<const RuntimeEntry*> candidates;
    for (const auto& row : choice.runtimes) {
        if (launchable(row)) candidates.push_back(&row);
    }
    std::vector<const RuntimeEntry*> order;
    std::set<std::string> taken;
    // The set keeps each id once, so a row already taken as the selection is not added again by
    // its backend or by the final sweep.
    const auto take = [&](const RuntimeEntry* row) {
        if (taken.insert(row->id).second) order.push_back(row);
    };
    if (choice.active_runtime) {
        auto it = std::ranges::find_if(candidates, [&](auto* r) { return r->id == *choice.active_runtime; });
        if (it != candidates.end()) take(*it);
    }
    // Example with rows A(cuda), B(vulkan), C(cpu) and D(cuda), selection C, and a chain whose
    // backends are cuda then vulkan: the order is C, A, D, B.
    for (const auto& backend : chain.backends) {
        for (auto* row : candidates) {
            if (row->backend == backend) take(row);
        }
    }
    for (auto* row : candidates) take(row);
    std::vector<LaunchPlan> plans;
    for (auto* row : order) plans.push_back(launch_plan_for(*row));
    return plans;
}

std::string join_attempts(const std::vector<std::string>& attempts) {
    std::vector<std::string> cut;
    for (const auto& a : attempts) {
        std::size_t at = 0;
        // Counts 300 decoded characters, not bytes, so a multi-byte character is not cut in half;
        // shorter texts are kept whole.
        for (std::size_t n = 0; n < kAttemptPreview && at < a.size(); ++n) at += utf8::decode(a, at).size;
        std::string shown = a.substr(0, at);
        std::ranges::replace(shown, '\n', ' ');
        cut.push_back(std::move(shown));
    }
    return attempts_text(cut);
}

Result<std::unique_ptr<SidecarProcess>> start_with_fallback(const RuntimeChoice& choice,
                                                            const LaunchAttempt& launch,
                                                            const std::stop_token& stop) {
    const std::vector<LaunchPlan> plans = ordered_plans(choice);
    if (plans.empty()) return fail("не установлен ни один совместимый runtime");
    // True when a selection exists but is not the first plan, that is, when the selected row is
    // absent from the list or not launchable.
    const bool passed_over = choice.active_runtime && *choice.active_runtime != plans.front().runtime_id;
    std::vector<std::string> attempts;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // A stop request is only looked at between attempts. Returning kStartStopped drops the
        // failures gathered so far.
        if (stop.stop_requested()) return fail(std::string(kStartStopped));
        auto process = launch(plans[i], false);
        if (!process) {
            attempts.push_back(plans[i].runtime_name + ": " + process.error());
            continue;
        }
        // On success the process is labelled. A note is published when a later plan ran, listing
        // the earlier failures, or when the selection was passed over.
        const std::string label = label_of(plans[i]);
        (*process)->runtime = label;
        if (i > 0) {
            publish_note(**process,
                         "первый runtime не сработал, запущен " + label + ": " + join_attempts(attempts));
        } else if (passed_over) {
            publish_note(**process, "выбранный runtime недоступен, запущен " + label);
        }
        return process;
    }
    // The policy is parsed again here. Without its CPU step, all failures are reported together.
    if (!settings::parse_fallback_chain(choice.fallback_policy).cpu) {
        return fail("не удалось запустить модель. Попытки: " + attempts_text(attempts));
    }
    if (stop.stop_requested()) return fail(std::string(kStartStopped));
    // Searches from the back, so the last plan with backend auto or cpu is used. With none, the
    // first plan is run with cpu_only set.
    auto cpu_plan = std::ranges::find_if(plans.rbegin(), plans.rend(), [](const LaunchPlan& p) {
        return p.backend == "auto" || p.backend == "cpu";
    });
    const LaunchPlan& plan = cpu_plan != plans.rend() ? *cpu_plan : plans.front();
    auto process = launch(plan, true);
    if (!process) {
        attempts.push_back("CPU: " + process.error());
        return fail("не удалось запустить модель. Попытки: " + attempts_text(attempts));
    }
    (*process)->runtime = "CPU";
    publish_note(**process, "GPU не запустился, модель поднята на CPU: " + join_attempts(attempts));
    return process;
}

Result<std::unique_ptr<SidecarProcess>> start_sidecar_with_fallback(AppContext& app, AccountScope& scope,
                                                                    const recipes::Recipe& recipe,
                                                                    const std::filesystem::path& model_path,
                                                                    std::uint16_t port,
                                                                    const LaunchContext& context) {
    KELNO_ASSIGN_OR_RETURN(const settings::AppSettings s, settings::load_settings(scope));
    RuntimeChoice choice{s.active_runtime, s.fallback_policy, {}};
    KELNO_ASSIGN_OR_RETURN(choice.runtimes, list_runtimes(app, scope));
    // The callback captures by reference, which holds because start_with_fallback calls it only
    // before it returns.
    return start_with_fallback(
        choice,
        [&](const LaunchPlan& plan, bool cpu_only) {
            return spawn_llama_server(plan, recipe, model_path, port, cpu_only, context);
        },
        context.stop);
}

}  // namespace kelno::engine
