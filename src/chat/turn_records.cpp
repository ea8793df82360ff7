/*
 * Records a finished chat turn in the account's memory database: a trace, then up to four metrics,
 * then a span that is opened and finished, and finally the finished trace. Before each write,
 * record_chat_turn asks task.can_write() again, so a stop or an account change partway through
 * ends the recording without an error. unique_unix_nanos supplies the trace and span ids from one
 * atomic counter shared by the whole process. Failed writes are ignored, except that a failed
 * trace insert ends everything and a failed span insert skips finishing the span.
 */
#include "chat/turn_records.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "foundation/json.hpp"
#include "foundation/sqlite.hpp"
#include "memory/memory_db.hpp"
#include "memory/memory_schema.hpp"

namespace kelno::chat {
namespace {

constexpr std::string_view kMetadata = R"({"source":"chat"})";

// The current Unix time in nanoseconds, made strictly increasing within the
// process, so that two turns ending in the same tick of a coarse clock still
// get ids of their own.
std::int64_t unique_unix_nanos() {
    // This value is shared by every thread that records a turn.
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t prev = last.load();
    std::int64_t next = 0;
    // With now=100 and prev=100, next becomes 101. If another thread stores a value first,
    // compare_exchange_weak reloads prev and the loop tries again.
    do {
        next = std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

std::string unix_seconds_text() { return std::to_string(unix_now_secs()); }

Status record_chat_metrics(sqlite::Db& db, std::string_view name, double value, std::string_view unit,
                           std::string_view tags, std::string_view trace_id) {
    // KELNO_TRY passes the error of the insert on, and the caller drops it.
    KELNO_TRY(db.execute(memory_sql::kInsertMetric, trace_id, nullptr, name, value, unit, tags));
    return {};
}

std::string input_text(const TurnFigures& f) {
    json::Writer w;
    w.begin_object().member("prompt_tokens", f.prompt_tokens).end_object();
    return w.take();
}

// tok_per_second is written as null when it is missing or not finite, because JSON has no NaN or
// infinity.
std::string output_text(double latency_ms, const TurnFigures& f, double tokens) {
    json::Writer w;
    w.begin_object().member("latency_ms", latency_ms).key("tok_per_second");
    if (f.tok_s && std::isfinite(*f.tok_s))
        w.value(static_cast<double>(*f.tok_s));
    else
        w.null();
    w.member("tokens", tokens).end_object();
    return w.take();
}

}  // namespace

void record_chat_turn(const AccountTask& task, const TurnFigures& figures,
                      std::chrono::steady_clock::time_point start) {
    // Returns before measuring anything when the task has no scope or may no longer write.
    if (!task.scope() || !task.can_write()) return;
    const double latency_ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    // An unknown count is written as 0, so tokens_used is always written; prompt_tokens and
    // tok_per_second are skipped when absent.
    const double tokens = figures.completion_tokens ? static_cast<double>(*figures.completion_tokens) : 0.0;

    auto db = memory::open_memory_db(task.scope()->paths().memory_db);
    if (!db) return;

    // Checked again because opening the database can take time, during which a stop may arrive.
    if (!task.can_write()) return;
    const std::string trace_id = "trace_" + std::to_string(unique_unix_nanos());
    // Without a trace row, neither the metrics nor the span are written.
    if (!db->execute(memory_sql::kInsertTrace, trace_id, "chat", unix_seconds_text(), kMetadata)) return;

    struct Metric {
        std::string_view name;
        std::optional<double> value;
        std::string_view unit;
    };
    const Metric metrics[] = {
        {"tokens_used", tokens, "tokens"},
        {"latency_ms", latency_ms, "ms"},
        {"prompt_tokens",
         figures.prompt_tokens ? std::optional<double>(*figures.prompt_tokens) : std::nullopt, "tokens"},
        {"tok_per_second", figures.tok_s ? std::optional<double>(*figures.tok_s) : std::nullopt, "tok/s"},
    };
    for (const Metric& m : metrics) {
        // Absent values are skipped; a stop that arrives partway through skips the remaining
        // metrics.
        if (!m.value || !task.can_write()) continue;
        (void)record_chat_metrics(*db, m.name, *m.value, m.unit, kMetadata, trace_id);
    }

    if (task.can_write()) {
        const std::string span_id = "span_" + std::to_string(unique_unix_nanos());
        const bool span_written =
            db->execute(memory_sql::kInsertSpan, trace_id, span_id, nullptr, "chat.turn", unix_seconds_text(),
                        input_text(figures), kMetadata)
                .has_value();
        // The span is finished only if its insert succeeded.
        if (span_written && task.can_write()) {
            (void)db->execute(memory_sql::kFinishSpan, unix_seconds_text(), nullptr,
                              output_text(latency_ms, figures, tokens), "ok", nullptr, span_id);
        }
    }
    // The trace is finished last, after its metrics and span.
    if (task.can_write()) {
        (void)db->execute(memory_sql::kFinishTrace, unix_seconds_text(), nullptr, "ok", nullptr, trace_id);
    }
}

}  // namespace kelno::chat
