#pragma once
// Errors are values: every operation that can fail returns its value or the
// user-facing error text (a Russian sentence, "what failed: cause").

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// ---- passing an error on ---------------------------------------------------
//
// KELNO_TRY(expr): evaluates a Status or Result<T> once; when it failed, the
// enclosing function returns that error text unchanged. A value is dropped.
//
// KELNO_ASSIGN_OR_RETURN(decl, expr): evaluates a Result<T> once; when it
// failed, the enclosing function returns that error text unchanged, otherwise
// the value is moved into `decl`: a new variable (`auto db`,
// `std::string name`) or an existing one (`out.field`). A declaration with a
// comma of its own goes in parentheses:
//     KELNO_ASSIGN_OR_RETURN((auto [id, name]), read_pair());
// The expression may contain commas (`stmt.next_row<A, B>()`).
//
// Both work in any function returning Status or a Result<U> (a lambda needs
// its return type written out). Where the caller answers with another text,
// adds a prefix or cleans up first, the check stays written out.

#define KELNO_TRY(...)                                                      \
    do {                                                                    \
        if (auto&& kelno_try_result_ = (__VA_ARGS__); !kelno_try_result_) { \
            return ::kelno::fail(std::move(kelno_try_result_.error()));     \
        }                                                                   \
    } while (false)

#define KELNO_ASSIGN_OR_RETURN(decl, ...) \
    KELNO_ASSIGN_OR_RETURN_IMPL_(KELNO_CONCAT_(kelno_assign_result_, __COUNTER__), decl, __VA_ARGS__)

#define KELNO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, ...)        \
    auto tmp = (__VA_ARGS__);                               \
    if (!tmp) return ::kelno::fail(std::move(tmp.error())); \
    KELNO_UNPAREN_(decl) = std::move(*tmp)

#define KELNO_CONCAT_(a, b) KELNO_CONCAT_IMPL_(a, b)
#define KELNO_CONCAT_IMPL_(a, b) a##b

// KELNO_UNPAREN_((x, y)) gives x, y; KELNO_UNPAREN_(x) gives x. The inner
// macro eats a leading parenthesised group and leaves its own name behind,
// which the paste then turns into nothing; without parentheses only the
// paste happens.
#define KELNO_UNPAREN_(x) KELNO_UNPAREN_ESC_(KELNO_UNPAREN_ISH_ x)
#define KELNO_UNPAREN_ISH_(...) KELNO_UNPAREN_ISH_ __VA_ARGS__
#define KELNO_UNPAREN_ESC_(...) KELNO_UNPAREN_ESC_IMPL_(__VA_ARGS__)
#define KELNO_UNPAREN_ESC_IMPL_(...) KELNO_UNPAREN_VAN_##__VA_ARGS__
#define KELNO_UNPAREN_VAN_KELNO_UNPAREN_ISH_
