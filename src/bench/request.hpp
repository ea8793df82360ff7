#pragma once
// A benchmark request as the page sends it.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.hpp"

namespace kelno::bench {

struct BenchRequest {
    std::string path;
    std::vector<std::uint32_t> threads;
    std::vector<std::uint32_t> n_cpu_moe;
    std::uint32_t ngl = 0;
    std::uint32_t prompt_tokens = 256;
    std::uint32_t gen_tokens = 64;
    std::uint32_t reps = 3;
};

// Object form with camelCase keys, or an array of up to seven values in
// declaration order.
const json::Record<BenchRequest>& bench_request_record();

}  // namespace kelno::bench
