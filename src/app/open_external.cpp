#include "app/open_external.hpp"

#include <string>
#include <utility>

#include "core/app_context.hpp"
#include "core/session_store.hpp"
#include "foundation/utf8.hpp"
#include "platform/desktop_open.hpp"

namespace kelno {
namespace {

// A double quote, a C0 control, DEL or a C1 control (U+0080..U+009F, which
// UTF-8 writes as C2 80..C2 9F; C2 is never anything but a lead byte).
bool has_forbidden_character(std::string_view link) {
    for (std::size_t i = 0; i < link.size(); ++i) {
        const auto b = static_cast<unsigned char>(link[i]);
        if (b == '"' || b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < link.size()) {
            const auto next = static_cast<unsigned char>(link[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

Status open_external(const AppContext& app, std::string_view url) {
    KELNO_TRY(account_of(app));
    if (!utf8::valid_utf8(url)) return fail("ссылка содержит недопустимые символы");
    const std::string_view link = utf8::trim(url);
    if (!link.starts_with("http://") && !link.starts_with("https://")) {
        return fail("разрешены только http(s)-ссылки");
    }
    if (has_forbidden_character(link)) return fail("ссылка содержит недопустимые символы");

    if (auto opened = platform::open_with_desktop(std::string(link)); !opened)
        return fail("не удалось открыть ссылку: " + opened.error());
    return {};
}

}  // namespace kelno
