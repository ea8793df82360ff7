#pragma once
// Errors are values: every operation that can fail returns its value or the
// user-facing error text (a Russian sentence, "what failed: cause").

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kelno {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

// "<system message> (os error N)": the cause of a failed file or process operation.
std::string os_error_text(int err);

// `prefix` followed by the cause of the failed operation, e.g.
// with_os_error("не удалось записать файл: ", errno).
inline std::string with_os_error(std::string_view prefix, int err) {
    return std::string(prefix) + os_error_text(err);
}

inline std::string with_os_error(std::string_view prefix, const std::error_code& ec) {
    return with_os_error(prefix, ec.value());
}

}  // namespace kelno
