#include "auth/remember.hpp"

#include "core/paths.hpp"
#include "foundation/logging.hpp"
#include "foundation/utf8.hpp"
#include "platform/protected_file.hpp"

namespace kelno::auth {
namespace {

// The protected-file layer words its errors for any secret; these are the
// same failures told about the remembered token.
std::string reword(std::string error, std::string_view generic, std::string_view ours) {
    if (error.starts_with(generic)) error.replace(0, generic.size(), ours);
    return error;
}

bool is_hex_token(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The remembered sign-in belongs to the program, not to one account: the
// token itself names the account.
constexpr platform::ProtectedUse kRememberedUse{.purpose = "remembered-session", .account = ""};

}  // namespace

std::filesystem::path remembered_session_path() { return app_data_root() / "remembered-session.dpapi"; }

Status save_remembered_session(const SessionToken& token) {
    auto written = platform::write_protected_file(remembered_session_path(), token.value(), kRememberedUse);
    if (written) return {};
    std::string error =
        reword(std::move(written.error()),
               "не удалось сохранить защищённые данные: ", "не удалось сохранить токен Remember Me: ");
    if (error == "не удалось определить папку защищённого файла") {
        error = "не удалось определить каталог Remember Me";
    }
    return fail(std::move(error));
}

Status forget_remembered_session() {
    auto deleted = platform::delete_protected_file(remembered_session_path());
    if (deleted) return {};
    return fail(reword(std::move(deleted.error()),
                       "не удалось удалить защищённые данные: ", "не удалось удалить токен Remember Me: "));
}

Result<SessionToken> read_remembered_token() {
    const std::filesystem::path path = remembered_session_path();
    // A folder, link or FIFO where the token belongs holds no sign-in, and
    // would fail every later start: it goes (a link itself, never what it
    // points to) and the start goes on signed out.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && status.type() != std::filesystem::file_type::regular) {
        std::filesystem::remove_all(path, ec);
        if (ec) {
            log::warn(log::kLibTarget, "не удалось убрать лишнее на месте файла Remember Me",
                      {{"error", os_error_text(ec.value())}});
        }
        return fail("сохранённая сессия не найдена");
    }
    auto read = platform::read_protected_file(path, kRememberedUse);
    if (read && !*read) return fail("сохранённая сессия не найдена");

    std::string error;
    if (!read) {
        error =
            reword(std::move(read.error()),
                   "не удалось прочитать защищённые данные: ", "не удалось прочитать токен Remember Me: ");
        if (error == "защищённый файл повреждён или имеет недопустимый размер") {
            error = "файл Remember Me повреждён или имеет недопустимый размер";
        }
    } else if (!utf8::valid_utf8(**read)) {
        error = "токен Remember Me повреждён";
    } else if (!is_hex_token(**read)) {
        error = "токен Remember Me имеет неверный формат";
    } else {
        return SessionToken{std::move(**read)};
    }
    // One bad file costs one failed restore, not every later start.
    (void)forget_remembered_session();
    return fail(std::move(error));
}

}  // namespace kelno::auth
