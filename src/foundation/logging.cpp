/*
 * Installs and drives one process-wide logger. init reads the KELNO_LOG filter and NO_COLOR,
 * builds a single colour stdout sink with a UTC pattern and a custom level column, and points
 * spdlog's default logger at that sink. It then publishes the filter and sink through an atomic
 * pointer. enabled, write and flush read that pointer, so before init every record is dropped and
 * flush does nothing. write builds the message plus key=value fields and passes them straight to
 * the sink, so only this file's filter decides what is written.
 */
#include "foundation/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "foundation/utf8.hpp"

namespace kelno::log {
namespace {

constexpr int kOff = 0;
// Level values double as filter thresholds; error is 1, so the default filter admits only errors.
constexpr int kErrorOnly = static_cast<int>(Level::error);

// Returns the position in kNames, which matches Level's numbering: off 0, error 1 up to trace 5.
// Only ASCII upper case is folded, so "WARN" and "Warn" match; a word with blanks around it does
// not.
std::optional<int> parse_level(std::string_view word) {
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        const std::string_view name = kNames[i];
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
            return i;
        }
    }
    return std::nullopt;
}

// An empty target fails, so a directive such as "=info" is reported as bad.
bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.' || c == ':';
    });
}

// Blanks are only space, tab, CR and LF; an all-blank piece becomes empty.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::err;
}

// The level column: upper case, right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            // Every other level, including err and critical, prints as ERROR.
            default: text = "ERROR"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // The flag keeps no state, so a new instance works the same as a copy.
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// Empty values are quoted so the field still reads key="". Bytes of 0x80 and above do not force
// quotes.
bool needs_quotes(std::string_view value) {
    return value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
               return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
                      c == 0x7F;
           });
}

// Inside the quotes only the quote, backslash, \n, \r and \t are escaped; other control bytes such
// as 0x01 are written raw.
void append_value(std::string& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (char c : value) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}

// The installed logger. Created once and never destroyed: threads may still
// log (and panics flush) while static objects are being torn down.
struct Installed {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
};
// Set once by init with release ordering. Readers load it with acquire, so they see a fully built
// Installed; it is never deleted.
std::atomic<const Installed*> g_installed{nullptr};
// The first init claims this flag, so a second call fails even while the first is still running.
std::atomic<bool> g_init_started{false};

}  // namespace

Filter::Filter() : default_max_(kErrorOnly) {}

// directives_ is sorted longest target first, so the first prefix match decides. With
// "kelno_lib::auth=trace,kelno_lib=warn" the target kelno_lib::auth::token gets 5 and
// kelno_lib::db gets 2. Others get default 0, and nothing passes, since levels start at 1. The
// test is a plain prefix check, so "kelno_lib" also matches "kelno_library".
bool Filter::enabled(Level level, std::string_view target) const noexcept {
    int max = default_max_;
    for (const Directive& d : directives_) {
        if (target.starts_with(d.target)) {
            max = d.max;
            break;
        }
    }
    return static_cast<int>(level) <= max;
}

Filter parse_filter(std::string_view text, const std::function<void(std::string_view)>& on_bad_directive) {
    Filter filter;
    // Invalid UTF-8 discards the whole text without calling on_bad_directive.
    if (!utf8::valid_utf8(text)) return filter;

    std::optional<int> default_max;
    std::vector<Filter::Directive> directives;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        // When no comma remains this was the last piece, because substr(0, npos) already took the
        // rest.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty()) continue;

        const auto eq = piece.find('=');
        std::string_view target = piece;
        std::optional<int> max;
        if (eq == std::string_view::npos) {
            // A bare level word sets the default. Any other bare word is a target admitted up to
            // trace, so "kelno_lib" gets 5, subject to the target check below.
            if (auto level = parse_level(piece)) {
                default_max = *level;
                continue;
            }
            max = static_cast<int>(Level::trace);
        } else {
            target = piece.substr(0, eq);
            max = parse_level(piece.substr(eq + 1));
        }
        // The trimmed piece is reported once and skipped; the other directives still apply.
        if (!max || !valid_target(target)) {
            if (on_bad_directive) on_bad_directive(piece);
            continue;
        }
        // A later directive for the same target replaces the earlier one: "a=warn,a=debug" keeps a
        // at debug.
        std::erase_if(directives, [&](const auto& d) { return d.target == target; });
        directives.push_back({std::string(target), *max});
    }
    // Nothing valid was found, so the result is the error-only default rather than everything off.
    if (!default_max && directives.empty()) return filter;

    // Longest first, so the first match is the most specific one.
    std::stable_sort(directives.begin(), directives.end(),
                     [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
    filter.directives_ = std::move(directives);
    // With only target directives, all other targets get 0, which admits no level.
    filter.default_max_ = default_max.value_or(kOff);
    return filter;
}

Field::Field(std::string_view k, double v) : key(k) {
    char buf[32];
    // The format-less to_chars picks the shortest round-trip form, fixed or scientific: 0.1 gives
    // "0.1" and 1e20 gives "1e+20". 32 bytes holds any double.
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, result.ptr);
}

Status init() {
    // The flag is claimed before any other work and never reset, so every later call fails even if
    // this one throws part-way.
    if (g_init_started.exchange(true)) return fail("логгер уже установлен");

    const char* filter_text = std::getenv("KELNO_LOG");
    // An unset KELNO_LOG parses as empty text, which gives the default filter.
    Filter filter = parse_filter(filter_text != nullptr ? filter_text : "", [](std::string_view bad) {
        std::fprintf(stderr, "kelno: ignoring `%.*s`: invalid log filter directive\n",
                     static_cast<int>(bad.size()), bad.data());
    });
    // Colours go off only for a non-empty NO_COLOR that is valid text.
    const char* no_color = std::getenv("NO_COLOR");
    const bool plain = no_color != nullptr && no_color[0] != '\0' && utf8::valid_utf8(no_color);

    using Sink = spdlog::sinks::ansicolor_stdout_sink_mt;
    // Colour is always or never, never automatic, so escape codes are written even when stdout is
    // not a terminal.
    auto sink = std::make_shared<Sink>(plain ? spdlog::color_mode::never : spdlog::color_mode::always);
    sink->set_color(spdlog::level::trace, sink->magenta);
    sink->set_color(spdlog::level::debug, sink->blue);
    sink->set_color(spdlog::level::info, sink->green);
    sink->set_color(spdlog::level::warn, sink->yellow);
    sink->set_color(spdlog::level::err, sink->red);
    // Timestamps are in UTC and lines end in "\n". The '*' flag is bound to LevelFlag, and %^ and
    // %$ mark the coloured range, so only the level column is coloured.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));

    // Code that logs through spdlog's own functions lands in the same output,
    // under the target "spdlog" and its level in the filter.
    auto facade = std::make_shared<spdlog::logger>("spdlog", sink);
    auto facade_level = spdlog::level::off;
    // Levels go from least to most verbose, so facade_level ends at the most verbose level the
    // filter admits for "spdlog", or off if it admits none.
    for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
        if (filter.enabled(level, "spdlog")) facade_level = to_spdlog(level);
    }
    facade->set_level(facade_level);
    spdlog::set_default_logger(std::move(facade));

    // Stored last, with release ordering, so enabled and write never see a partly built filter or
    // sink.
    g_installed.store(new Installed{std::move(filter), std::move(sink)}, std::memory_order_release);
    return {};
}

bool enabled(Level level, std::string_view target) noexcept {
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr && installed->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept {
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    // The filter check comes before any allocation, so rejected records cost only a pointer load
    // and a prefix scan.
    if (installed == nullptr || !installed->filter.enabled(level, target)) return;
    try {
        std::string text(message);
        for (const Field& field : fields) {
            text.push_back(' ');
            text.append(field.key).push_back('=');
            append_value(text, field.value);
        }
        // The record's logger name is the target, which the pattern prints via %n. log_msg only
        // views target and text, and both outlive the sink call.
        const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                           to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
        installed->sink->log(msg);
    } catch (...) {
        // A record that cannot be written is dropped.
    }
}

void launch_record() noexcept { info(kLibTarget, "кельно: запуск"); }

// Before init this does nothing. Any exception from the sink is swallowed to keep the noexcept
// promise.
void flush() noexcept {
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    if (installed == nullptr) return;
    try {
        installed->sink->flush();
    } catch (...) {}
}

}  // namespace kelno::log
