#include "engine/external_engine.hpp"

#include "chat/preflight.hpp"
#include "foundation/utf8.hpp"

namespace kelno::engine {

std::string ExternalEngine::label() const { return chat::external_engine_label(model, url); }

std::optional<ExternalEngine> active_external_engine(const settings::AppSettings& s) {
    if (s.active_engine_profile) {
        for (const auto& p : s.engine_profiles) {
            if (p.id != *s.active_engine_profile) continue;
            if (!utf8::trim(p.url).empty())
                return ExternalEngine{true, p.engine, p.url, "", p.model, p.context};
            break;
        }
    }
    const auto& e = s.external;
    if (e.enabled && !utf8::trim(e.url).empty()) {
        return ExternalEngine{true, e.engine, e.url, e.api_key, e.model, e.context};
    }
    return std::nullopt;
}

}  // namespace kelno::engine
