// The record a finished chat turn leaves in the account's memory database:
// its trace, metrics and span exactly as the observability views read them,
// a turn without usage figures, and what happens when nothing may or can be
// written.

#include "chat/turn_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "core/session_store.hpp"
#include "memory/memory_db.hpp"
#include "support/temp_appdata.hpp"
#include "support/test_session.hpp"

namespace kelno::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Opt = std::optional<std::string>;

// Mirrors the obs_traces columns in the order traces() selects them. Nullable columns are
// optionals.
struct TraceRow {
    std::string trace_id, name, start_time;
    Opt end_time;
    std::optional<std::int64_t> duration_ms;
    std::string metadata, status;
    Opt error;
};

struct MetricRow {
    Opt trace_id, span_id;
    std::string name;
    double value;
    Opt unit;
    std::string tags;
};

struct SpanRow {
    std::string trace_id, span_id;
    Opt parent;
    std::string name, start_time;
    Opt end_time;
    std::optional<std::int64_t> duration_ms;
    std::string input, output, metadata, status;
    Opt error;
};

// True only for a non-empty all-digit string whose value lies within the last 60 seconds up to
// now. Records must therefore store times as whole epoch seconds in text.
bool is_seconds_text(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::stoll(s) <= now && std::stoll(s) > now - 60;
}

class TurnRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appdata_.open("kelno-turn-records"));
        ASSERT_TRUE(session_.begin("u1"));
        // SetUp has already asserted that the session began, so an account is expected here.
        account_ = account_of(app_).value();
        fs::create_directories(account_->paths().profile_dir);
    }
    void TearDown() override {
        session_.end();
        appdata_.close();
    }

    // Opens a new connection on every call, so each read sees whatever record_chat_turn has
    // written by then.
    sqlite::Db db() {
        auto db = memory::open_memory_db(account_->paths().memory_db);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    // Rows come back in id order, which is the order they were inserted. The loop ends when no row
    // is left and stops early on a row that could not be read.
    std::vector<TraceRow> traces() {
        std::vector<TraceRow> out;
        auto d = db();
        auto st = d.prepare(
            "SELECT trace_id, name, start_time, end_time, duration_ms, metadata, status, error FROM "
            "obs_traces "
            "ORDER BY id");
        EXPECT_TRUE(st);
        while (auto row = st->next_row<std::string, std::string, std::string, Opt,
                                       std::optional<std::int64_t>, std::string, std::string, Opt>()) {
            if (!*row) break;
            auto& [a, b, c, e, f, g, h, i] = **row;
            out.push_back({a, b, c, e, f, g, h, i});
        }
        return out;
    }

    std::vector<MetricRow> metrics() {
        std::vector<MetricRow> out;
        auto d = db();
        auto st = d.prepare("SELECT trace_id, span_id, name, value, unit, tags FROM obs_metrics ORDER BY id");
        EXPECT_TRUE(st);
        while (auto row = st->next_row<Opt, Opt, std::string, double, Opt, std::string>()) {
            if (!*row) break;
            auto& [a, b, c, e, f, g] = **row;
            out.push_back({a, b, c, e, f, g});
        }
        return out;
    }

    std::vector<SpanRow> spans() {
        std::vector<SpanRow> out;
        auto d = db();
        auto st = d.prepare(
            "SELECT trace_id, span_id, parent_span_id, name, start_time, end_time, duration_ms, input, "
            "output, "
            "metadata, status, error FROM obs_spans ORDER BY id");
        EXPECT_TRUE(st);
        while (auto row = st->next_row<std::string, std::string, Opt, std::string, std::string, Opt,
                                       std::optional<std::int64_t>, std::string, std::string, std::string,
                                       std::string, Opt>()) {
            if (!*row) break;
            auto& [a, b, c, e, f, g, h, i, j, k, l, m] = **row;
            out.push_back({a, b, c, e, f, g, h, i, j, k, l, m});
        }
        return out;
    }

    // "1234.0" for 1234.
    static std::string whole(double v) { return std::to_string(static_cast<long long>(v)) + ".0"; }

    App app_;
    AccountHandle account_;

private:
    test::TempAppdata appdata_;
    test::TestSession session_{app_};
};

TEST_F(TurnRecordsTest, AFinishedTurnLeavesOneTraceItsMetricsAndItsSpan) {
    const AccountTask task = account_->start_task();
    // By the assertions below: 12 prompt tokens, 34 tokens used and 12.5 tokens per second.
    TurnFigures figures{12, 34, 12.5f};
    // The start is 1234 ms in the past, so the recorded latency is at least 1234.
    record_chat_turn(task, figures, std::chrono::steady_clock::now() - 1234ms);

    const auto t = traces();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].trace_id.starts_with("trace_")) << t[0].trace_id;
    EXPECT_EQ(t[0].name, "chat");
    EXPECT_TRUE(is_seconds_text(t[0].start_time)) << t[0].start_time;
    ASSERT_TRUE(t[0].end_time);
    EXPECT_TRUE(is_seconds_text(*t[0].end_time)) << *t[0].end_time;
    // Both times are filled in, yet duration_ms is left empty.
    EXPECT_EQ(t[0].duration_ms, std::nullopt);
    EXPECT_EQ(t[0].metadata, R"({"source":"chat"})");
    EXPECT_EQ(t[0].status, "ok");
    EXPECT_EQ(t[0].error, std::nullopt);

    const auto m = metrics();
    ASSERT_EQ(m.size(), 4u);
    // The four metrics are written in this fixed order, and the last two appear only when the
    // figures have values, as the next test shows.
    const std::vector<std::string> names = {m[0].name, m[1].name, m[2].name, m[3].name};
    EXPECT_EQ(names,
              (std::vector<std::string>{"tokens_used", "latency_ms", "prompt_tokens", "tok_per_second"}));
    EXPECT_EQ(m[0].value, 34.0);
    EXPECT_GE(m[1].value, 1234.0);
    // The generous upper bound leaves room for a slow test run.
    EXPECT_LT(m[1].value, 1234.0 + 5000.0);
    EXPECT_EQ(m[1].value, static_cast<double>(static_cast<long long>(m[1].value)));  // whole milliseconds
    EXPECT_EQ(m[2].value, 12.0);
    EXPECT_EQ(m[3].value, 12.5);
    const std::vector<Opt> units = {m[0].unit, m[1].unit, m[2].unit, m[3].unit};
    EXPECT_EQ(units, (std::vector<Opt>{"tokens", "ms", "tokens", "tok/s"}));
    // Every metric belongs to the trace but to no span, and carries the same source tag as the
    // trace's metadata.
    for (const auto& row : m) {
        EXPECT_EQ(row.trace_id, t[0].trace_id);
        EXPECT_EQ(row.span_id, std::nullopt);
        EXPECT_EQ(row.tags, R"({"source":"chat"})");
    }

    const auto s = spans();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].trace_id, t[0].trace_id);
    EXPECT_TRUE(s[0].span_id.starts_with("span_")) << s[0].span_id;
    EXPECT_EQ(s[0].parent, std::nullopt);
    EXPECT_EQ(s[0].name, "chat.turn");
    EXPECT_TRUE(is_seconds_text(s[0].start_time));
    ASSERT_TRUE(s[0].end_time);
    EXPECT_TRUE(is_seconds_text(*s[0].end_time));
    EXPECT_EQ(s[0].duration_ms, std::nullopt);
    EXPECT_EQ(s[0].input, R"({"prompt_tokens":12})");
    // Output keys come in alphabetical order. Whole-valued numbers keep a ".0", so a latency of
    // 1240 ms appears as 1240.0.
    EXPECT_EQ(s[0].output,
              R"({"latency_ms":)" + whole(m[1].value) + R"(,"tok_per_second":12.5,"tokens":34.0})");
    EXPECT_EQ(s[0].metadata, R"({"source":"chat"})");
    EXPECT_EQ(s[0].status, "ok");
    EXPECT_EQ(s[0].error, std::nullopt);
}

TEST_F(TurnRecordsTest, ATurnWithoutUsageWritesZeroTokensAndLeavesTheRestOut) {
    const AccountTask task = account_->start_task();
    // Default figures carry no usage, and the start is now, so the latency is near zero.
    record_chat_turn(task, TurnFigures{}, std::chrono::steady_clock::now());

    const auto m = metrics();
    // Only tokens_used (written as 0) and latency_ms are stored. The prompt count and the speed
    // are left out as metrics but appear as null in the span.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].name, "tokens_used");
    EXPECT_EQ(m[0].value, 0.0);
    EXPECT_EQ(m[1].name, "latency_ms");
    const auto s = spans();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].input, R"({"prompt_tokens":null})");
    EXPECT_EQ(s[0].output,
              R"({"latency_ms":)" + whole(m[1].value) + R"(,"tok_per_second":null,"tokens":0.0})");
}

// Turns that end together still get records of their own.
TEST_F(TurnRecordsTest, TurnsInQuickSuccessionGetTracesAndSpansOfTheirOwn) {
    const AccountTask task = account_->start_task();
    // Five turns recorded back to back, within the same second, must still get five distinct
    // traces, each paired with its own span.
    for (int i = 0; i < 5; ++i)
        record_chat_turn(task, TurnFigures{1, 2, 3.0f}, std::chrono::steady_clock::now());
    const auto t = traces();
    const auto s = spans();
    ASSERT_EQ(t.size(), 5u);
    ASSERT_EQ(s.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i].trace_id, t[i].trace_id);
        EXPECT_EQ(t[i].status, "ok");
    }
}

TEST_F(TurnRecordsTest, NothingIsWrittenForAStoppedTaskOrAnUnwritableDatabase) {
    AccountTask stopped = account_->start_task();
    stopped.request_stop();
    // A task whose stop was requested records nothing. Not even the database file gets created.
    record_chat_turn(stopped, TurnFigures{1, 2, 3.0f}, std::chrono::steady_clock::now());
    EXPECT_FALSE(fs::exists(account_->paths().memory_db));

    // A folder where the database file should be: the turn goes on as if nothing happened.
    fs::create_directories(account_->paths().memory_db);
    const AccountTask task = account_->start_task();
    record_chat_turn(task, TurnFigures{1, 2, 3.0f}, std::chrono::steady_clock::now());
    EXPECT_TRUE(fs::is_directory(account_->paths().memory_db));
}

}  // namespace
}  // namespace kelno::chat
