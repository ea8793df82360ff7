#pragma once
// The structured logger: one process-wide instance writing to standard output,
// one line per record:
//   2025-01-31T12:00:00.123456Z  INFO kelno_lib: message key=value key2="a b"
// UTC time with microseconds, the level padded to five characters (coloured
// with ANSI codes unless NO_COLOR holds a non-empty value, whether or not the
// output is a terminal), the target, the message and the fields.
//
// Which records are written is decided by the filter in KELNO_LOG, read once
// by init(): comma-separated directives, each "level", "target" or
// "target=level"; see parse_filter. Until init() runs nothing is written.

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace kelno::log {

// The target of the program library's own records.
inline constexpr std::string_view kLibTarget = "kelno_lib";

enum class Level : unsigned char { error = 1, warn, info, debug, trace };

// Which records pass: the directive with the longest target that is a prefix
// of the record's target decides, else the bare level; with neither, nothing.
class Filter {
public:
    // The default: the error level for every target.
    Filter();
    bool enabled(Level level, std::string_view target) const noexcept;

private:
    friend Filter parse_filter(std::string_view, const std::function<void(std::string_view)>&);
    struct Directive {
        std::string target;
        int max;  // 0 (off) .. 5 (trace)
    };
    std::vector<Directive> directives_;  // longest target first
    int default_max_;
};

// Reads a filter text. Directives are separated by commas, surrounding
// blanks are ignored, and so are empty pieces. A directive is a level (off,
// error, warn, info, debug, trace; any case) that applies to every target
// without a directive of its own, a target (enabled at every level), or
// target=level. Targets are made of ASCII letters, digits, '_', '-', '.' and
// ':' and match any record target that starts with them ("kelno_lib" covers
// "kelno_lib::auth"). For each directive that does not parse,
// `on_bad_directive` receives it and the rest still apply. When nothing valid
// remains, or the text is not valid UTF-8, the result is the default filter;
// when only target directives are given, other targets are off. Later
// directives for the same target replace earlier ones.
Filter parse_filter(std::string_view text,
                    const std::function<void(std::string_view directive)>& on_bad_directive = {});

// A key=value pair written after the message. Values with blanks, quotes,
// '=' or control characters, and empty values, are written in double quotes
// with \" \\ \n \r \t escapes.
struct Field {
    std::string_view key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view k, T v)
        : key(k), value(std::to_string(v)) {}
    Field(std::string_view k, double v);
};

// Installs the logger: reads KELNO_LOG (bad directives are reported on
// standard error) and NO_COLOR. Fails when a logger is already installed.
Status init();

// Whether a record of `level` for `target` would be written (false before init).
bool enabled(Level level, std::string_view target) noexcept;

// Writes one record if the filter admits it. Never throws.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
    write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
    write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
    write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
    write(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
    write(Level::trace, target, message, fields);
}

// The record that marks the start of the program (info, kelno_lib).
void launch_record() noexcept;

// Hands everything written so far to the system. Safe before init.
void flush() noexcept;

}  // namespace kelno::log
