/*
 * Describes how a BenchRequest is read from JSON. Only path is required, and every other key falls
 * back to the same default the struct declares, so an omitted key and an untouched field agree.
 */
#include "bench/request.hpp"

namespace kelno::bench {

const json::Record<BenchRequest>& bench_request_record() {
    using json::field;
    using json::or_default;
    // The record is built once, on the first call, and returned by reference. Its camelCase keys
    // map onto the snake_case members.
    static const auto r = json::record<BenchRequest>(
        "BenchRequest",
        {
            field("path", &BenchRequest::path, json::required()),
            field("threads", &BenchRequest::threads, or_default(std::vector<std::uint32_t>{})),
            field("nCpuMoe", &BenchRequest::n_cpu_moe, or_default(std::vector<std::uint32_t>{})),
            field("ngl", &BenchRequest::ngl, or_default(std::uint32_t{0})),
            field("promptTokens", &BenchRequest::prompt_tokens, or_default(std::uint32_t{256})),
            field("genTokens", &BenchRequest::gen_tokens, or_default(std::uint32_t{64})),
            field("reps", &BenchRequest::reps, or_default(std::uint32_t{3})),
        });
    return r;
}

}  // namespace kelno::bench
