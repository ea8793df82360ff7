/*
 * Builds what the onboarding dialogue shows and says. Each step's fixed texts come from one of two
 * constant tables chosen by texts_of. onboarding_step_view joins them with the capabilities judged
 * for the tier and with the user's login name into a step view, whose prompt comes from
 * onboarding_prompt. apply_onboarding_answers lays the draft over a permission record, and
 * summarize_permissions turns the result into one sentence. The *_json functions serialize the
 * views, each with its own json::Writer; write_step is shared by the step and reply forms.
 */
#include "onboarding/dialogue.hpp"

#include "core/account_scope.hpp"
#include "core/session.hpp"

namespace kelno::onboarding {

namespace {

// The fixed texts of one step. index is its 1-based place among the two steps. Title and question
// come in both languages for the page, while task goes only into the model's prompt.
struct StepTexts {
    std::string_view id;
    unsigned index;
    std::string_view title_ru, title_en;
    std::string_view what_ru, what_en;
    std::string_view task;  // "{}" stands for the user's name
};

constexpr StepTexts kIntroduction{
    "introduction",
    1,
    "Знакомство",
    "Welcome",
    "твой профиль",
    "your profile",
    "ЗАДАЧА. Поздоровайся с пользователем по имени «{}». Не спрашивай, как его зовут: логин уже известен "
    "из входа. Скажи, что разрешения, папки и уровни доступа теперь настраиваются в разделе «Настройки». Не "
    "задавай вопросов о разрешениях и не перечисляй их. Предложи начать работу.",
};

constexpr StepTexts kSummary{
    "summary",
    2,
    "Итог",
    "Summary",
    "проверь и начни",
    "check it and start",
    "ЗАДАЧА. Перечисли одним абзацем, что ты понял: пользователь — «{}», разрешения, папки и уровни "
    "доступа настраиваются в «Настройках». Спроси, всё ли верно, и предложи начать. Ничего JSON, это "
    "последний шаг.",
};

// Any step other than Introduction gets the summary texts; with two enumerators this covers both.
const StepTexts& texts_of(DialogueStep step) {
    return step == DialogueStep::Introduction ? kIntroduction : kSummary;
}

// Only the first "{}" is replaced and the search is done once, so a name that itself contains "{}"
// is not expanded again. Example: pattern "«{}» «{}»" with name "x" gives "«x» «{}»". A pattern
// without "{}" comes back unchanged.
std::string with_name(std::string_view pattern, std::string_view name) {
    std::string out(pattern);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
    return out;
}

// ASCII-only case fold: the two strings are compared letter by letter after lowering A–Z, so
// "Guest" and "GUEST" match, and any login of another length is rejected at once.
bool is_guest_login(std::string_view login) {
    constexpr std::string_view kGuest = "guest";
    if (login.size() != kGuest.size()) return false;
    for (std::size_t i = 0; i < login.size(); ++i) {
        char c = login[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kGuest[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view step_id(DialogueStep step) { return texts_of(step).id; }

std::string current_login_name(const Session& session) {
    const std::string& login = session.login.value();
    if (session.guest || login.empty() || is_guest_login(login)) return "гость";
    return login;
}

// Each capability becomes one "- id: what" line in one of two lists, in the order of `statuses`.
// Unavailable lines also carry the reason in brackets, which is empty when the status has none. An
// empty list gets a placeholder line, so a heading never stands with nothing under it.
std::string onboarding_prompt(DialogueStep step, const std::vector<permissions::CapabilityStatus>& statuses,
                              std::string_view name) {
    std::string available;
    std::string unavailable;
    for (const auto& s : statuses) {
        if (s.available)
            available += "- " + s.id + ": " + s.what + "\n";
        else
            unavailable += "- " + s.id + ": " + s.what + " (" + s.reason.value_or("") + ")\n";
    }
    if (available.empty()) available = "- (пока ничего)\n";
    if (unavailable.empty()) unavailable = "- (нет)\n";

    std::string out =
        "Ты локальный ИИ-хелпер на Linux. Всё работает на компьютере пользователя, ничего не отправляется "
        "наружу.\n"
        "\n"
        "Сейчас первый запуск, ты знакомишься с пользователем.\n"
        "\n"
        "ТВОИ ВОЗМОЖНОСТИ СЕЙЧАС.\n"
        "Доступно:\n";
    out += available;
    out += "\nНедоступно:\n";
    out += unavailable;
    out +=
        "\n"
        "Не обещай то, что во второй списке. Если пользователь спросит недоступное, скажи прямо, что не "
        "умеешь, и объясни причину.\n";
    // The step's task follows after a blank line, with the user's name put where its "{}" stands.
    out += "\n";
    out += with_name(texts_of(step).task, name);
    return out;
}

// When the registry cannot be loaded the statuses stay empty, and the prompt shows both
// placeholder lists instead of an error. The total is the constant 2, matching the two steps.
OnboardingStep onboarding_step_view(const AccountScope& account, DialogueStep step, profile::Tier tier,
                                    bool english) {
    const StepTexts& t = texts_of(step);
    std::vector<permissions::CapabilityStatus> statuses;
    if (auto registry = permissions::load_capability_registry(&account))
        statuses = permissions::capability_status(registry->capabilities, tier);
    return OnboardingStep{
        std::string(t.id),
        std::string(english ? t.title_en : t.title_ru),
        t.index,
        2,
        std::string(english ? t.what_en : t.what_ru),
        onboarding_prompt(step, statuses, current_login_name(account.session())),
    };
}

// `record` is taken by value, so the caller's record is untouched. Disables are applied after
// enables.
permissions::PermissionRecord apply_onboarding_answers(const OnboardingState& draft,
                                                       permissions::PermissionRecord record) {
    if (!draft.folders.empty()) record.allowed_folders = draft.folders;
    if (draft.whole_disk) record.whole_disk_read = true;
    if (draft.executor) record.executor = *draft.executor;
    if (draft.approval) record.approval_mode = *draft.approval;
    for (const auto& id : draft.enable) permissions::set_capability_rule(record, id, true);
    for (const auto& id : draft.disable) permissions::set_capability_rule(record, id, false);
    return record;
}

// Only the executor and the approval mode appear in the sentence; folders, whole-disk read and
// capability rules are applied but not described. Any executor other than DryRun reads as
// executing.
std::string summarize_permissions(const OnboardingState& draft, std::string_view name,
                                  permissions::PermissionRecord record) {
    record = apply_onboarding_answers(draft, std::move(record));
    const std::string_view executor =
        record.executor == permissions::Executor::DryRun ? "Только показывать" : "Выполнять";
    std::string_view approval;
    switch (record.approval_mode) {
        case permissions::ApprovalMode::Actions: approval = "Спрашивать, когда меняет"; break;
        case permissions::ApprovalMode::All: approval = "Спрашивать всегда"; break;
        case permissions::ApprovalMode::Never: approval = "Не спрашивать"; break;
    }
    return "Понял так. пользователь «" + std::string(name) + "». выполнение: " + std::string(executor) +
           ". подтверждение: " + std::string(approval) +
           ". разрешения, папки и уровни доступа — в разделе «Настройки»";
}

// The six members are written in the fixed order of the view. step_json uses this as a standalone
// object, and reply_json nests it under "next".
void write_step(json::Writer& w, const OnboardingStep& step) {
    w.begin_object()
        .member("step", step.step)
        .member("title", step.title)
        .member("index", step.index)
        .member("total", step.total)
        .member("what", step.what)
        .member("prompt", step.prompt)
        .end_object();
}

std::string step_json(const OnboardingStep& step) {
    json::Writer w;
    write_step(w, step);
    return w.take();
}

// "understood" is a constant true. The step object goes under "next" before "summary" and
// "finished", so the key order is fixed.
std::string reply_json(const OnboardingReply& reply) {
    json::Writer w;
    w.begin_object().member("understood", true).key("next");
    write_step(w, reply.next);
    w.member("summary", reply.summary).member("finished", reply.finished).end_object();
    return w.take();
}

// The permission view is written as a nested object right after the "settings" key, so both
// objects must be closed in this order.
std::string result_json(const OnboardingResult& result) {
    json::Writer w;
    w.begin_object().member("summary", result.summary).key("settings");
    permissions::write_permission_view(w, result.settings);
    w.end_object();
    return w.take();
}

}  // namespace kelno::onboarding
