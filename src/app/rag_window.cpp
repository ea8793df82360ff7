/*
 * Opens the retrieval window once a signed-in account is confirmed, by building a fixed WindowSpec
 * labelled "rag" and handing it to the shell's window service; failures come back as a Status with
 * kFailed in front.
 */
#include "app/rag_window.hpp"

#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "core/windows.hpp"

namespace kelno {

Status rag_open_window(AppContext& app) {
    KELNO_TRY(account_of(app));
    constexpr std::string_view kFailed = "не удалось открыть окно RAG: ";
    if (app.windows == nullptr) return fail(std::string(kFailed) + "окна недоступны");
    WindowSpec spec;
    spec.label = WindowLabel{"rag"};
    spec.title = "Kelno — RAG (дообучение корпусом)";
    spec.width = 900;
    spec.height = 600;
    spec.min_width = 900;
    spec.min_height = 600;
    spec.maximized = true;
    if (auto opened = app.windows->open_window(spec); !opened) {
        return fail(std::string(kFailed) + opened.error());
    }
    return {};
}

}  // namespace kelno
