/*
 * Turns a permission record into what the permission page shows and writes it as JSON. Each
 * executor and approval mode maps to fixed Russian and English titles and explanations.
 * permission_mode_texts builds the Russian view and uses the explanation meant for after a change.
 * mode_options starts from that view and swaps in the page's wording for one language.
 * write_permission_view emits the keys in a fixed order, and permission_view_json wraps it in a
 * fresh writer.
 */
#include "permissions/permission_view.hpp"

#include <algorithm>

#include "foundation/utf8.hpp"

namespace kelno::permissions {
namespace {

struct ExecutorTexts {
    std::string_view title_ru, explain_ru, title_en, explain_en;
};

// Only Live gets the "execute" texts; every other executor value falls to the show-only texts.
ExecutorTexts executor_texts(Executor executor) {
    if (executor == Executor::Live)
        return {"Выполнять", "Выполнять действия по-настоящему.", "Execute", "Carry out actions for real."};
    return {"Только показывать", "Показывать, что агент собирается сделать, и ничего не выполнять.",
            "Show only", "Show what the agent is about to do and do none of it."};
}

struct ApprovalTexts {
    std::string_view title_ru, title_en;
    std::string_view explain_saved;           // the view after a change
    std::string_view explain_ru, explain_en;  // the page's view in one language
};

// Actions, and any value the switch does not match, falls out of the switch to the risky-actions
// texts. explain_saved exists only in Russian.
ApprovalTexts approval_texts(ApprovalMode mode) {
    switch (mode) {
        case ApprovalMode::All:
            return {"Спрашивать всегда", "Ask for everything",
                    "Подтверждать каждое действие, включая простое чтение.", "Подтверждать каждое действие.",
                    "A confirmation for every action."};
        case ApprovalMode::Never:
            return {"Не спрашивать", "Ask for nothing",
                    "Не спрашивать ничего. Только для тех, кто доверяет агенту полностью.",
                    "Делает всё, что разрешено. Промах в команде он не остановит.",
                    "It does everything allowed. It will not stop a wrong command."};
        case ApprovalMode::Actions: break;
    }
    return {"Спрашивать, когда меняет", "Ask for risky ones",
            "Подтверждать запись, удаление и запуск программ. Чтение идёт без спроса.",
            "Подтверждать удаление, запуск программ и перезапись файлов.",
            "Deleting, launching programs and overwriting files ask first."};
}

constexpr std::string_view kLiveWarningRu =
    "Режим выполнения включён: агент будет менять файлы и запускать программы без вашего участия. "
    "Подтверждения остаются, но без них он всё равно может начать действовать.";
constexpr std::string_view kLiveWarningEn =
    "Execution mode is on: the agent will change files and launch programs without you taking part. "
    "Confirmations remain, but without them it still refuses deletions, launches and overwrites outside the "
    "folders you allowed.";

void write_option(json::Writer& w, const ModeOption& option) {
    w.begin_object();
    w.member("value", option.value);
    w.member("title", option.title);
    w.member("explain", option.explain);
    w.end_object();
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.value(t);
    w.end_array();
}

}  // namespace

PermissionSettingsView permission_mode_texts(const PermissionRecord& record) {
    PermissionSettingsView view;
    // The warning is set only for a live executor; mode_options relies on its presence when
    // choosing the English text.
    if (record.executor == Executor::Live) view.warning = std::string(kLiveWarningRu);
    // Each capability whose rule is switched off adds its id, in the order record.capabilities
    // iterates.
    for (const auto& [id, rule] : record.capabilities) {
        if (!rule.enabled) view.disabled.push_back(id);
    }
    const ExecutorTexts executor = executor_texts(record.executor);
    // value is the stored text of the mode from executor_text, while title and explain come from
    // the table above; approval_mode below follows the same split.
    view.executor = {std::string(executor_text(record.executor)), std::string(executor.title_ru),
                     std::string(executor.explain_ru)};
    const ApprovalTexts approval = approval_texts(record.approval_mode);
    view.approval_mode = {std::string(approval_mode_text(record.approval_mode)),
                          std::string(approval.title_ru), std::string(approval.explain_saved)};
    view.denied_apps = record.denied_apps;
    for (const auto& folder : record.allowed_folders)
        view.allowed_folders.push_back(utf8::lossy(folder.native()));
    view.cloud_allowed = record.cloud_allowed;
    view.whole_disk_read = record.whole_disk_read;
    return view;
}

PermissionSettingsView mode_options(const PermissionRecord& record, bool english) {
    // Starting from the Russian view keeps the values, lists and flags identical between both
    // builders; only titles, explanations and the warning are overwritten below.
    PermissionSettingsView view = permission_mode_texts(record);
    const ExecutorTexts executor = executor_texts(record.executor);
    view.executor.title = english ? executor.title_en : executor.title_ru;
    view.executor.explain = english ? executor.explain_en : executor.explain_ru;
    const ApprovalTexts approval = approval_texts(record.approval_mode);
    view.approval_mode.title = english ? approval.title_en : approval.title_ru;
    // The page uses explain_ru or explain_en, not the after-change explain_saved that
    // permission_mode_texts puts here.
    view.approval_mode.explain = english ? approval.explain_en : approval.explain_ru;
    // The English warning replaces the Russian one only when a warning is already present, so a
    // non-live record stays without one in both languages.
    if (english && view.warning) view.warning = std::string(kLiveWarningEn);
    return view;
}

void write_permission_view(json::Writer& w, const PermissionSettingsView& view) {
    w.begin_object();
    w.key("executor");
    write_option(w, view.executor);
    w.key("approval_mode");
    write_option(w, view.approval_mode);
    w.member("cloud", view.cloud_allowed);
    w.key("deny_apps");
    write_texts(w, view.denied_apps);
    w.key("paths");
    write_texts(w, view.allowed_folders);
    // This key is part of the JSON contract listed for PermissionSettingsView and is written as it
    // stands.
    w.member("читать_весь_диск", view.whole_disk_read);
    w.key("disabled");
    write_texts(w, view.disabled);
    w.member("warning", view.warning);
    w.end_object();
}

// Each call uses a new writer, so the result is exactly one object.
std::string permission_view_json(const PermissionSettingsView& view) {
    json::Writer w;
    write_permission_view(w, view);
    return w.take();
}

}  // namespace kelno::permissions
