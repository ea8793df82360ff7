#pragma once
// The checked summary of a GGUF model file: the facts the pages show about a
// model (architecture, name, quantization label, sizes, expert counts, the
// video memory it needs) and the findings about it, `problems` (the file is
// unusable or damaged) and `warnings` (it works, but the user should know).
// Findings never make the summary fail; only a path that cannot be examined,
// that is not a file, or whose header the reader refuses does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.hpp"
#include "model_lab/gguf.hpp"

namespace kelno::model_lab {

struct GgufSummary {
    std::string path;  // as the caller passed it
    std::uint64_t size_bytes = 0;
    std::uint32_t version = 0;
    std::uint64_t tensor_count = 0;
    std::optional<std::string> architecture;
    std::optional<std::string> model_name;  // general.name
    std::optional<std::uint32_t> file_type;
    std::optional<std::uint32_t> expert_count;
    std::optional<std::uint32_t> expert_used_count;
    std::optional<std::uint32_t> block_count;
    std::uint64_t parameter_count = 0;
    std::uint64_t weights_bytes = 0;
    std::string quant;      // never empty: "unknown" when neither the metadata nor the name tells
    float min_vram_gb = 0;  // GiB, a multiple of 0.5
    bool is_moe = false;    // at least two experts
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
};

// Reads the attributes and the header of the file at `path` (never its data)
// and checks them. Blocking.
Result<GgufSummary> summarize_gguf(const std::filesystem::path& path);

// The checks of summarize_gguf on a header already read from `path`, a
// regular file of `size_bytes` bytes by the file system's count.
GgufSummary summarize_gguf_header(const GgufHeader& header, const std::filesystem::path& path,
                                  std::uint64_t size_bytes);

// The summary as the model_inspect answer: a JSON object with the keys path,
// sizeBytes, version, tensorCount, architecture, modelName, quant, fileType,
// parameterCount, weightsBytes, expertCount, expertUsedCount, blockCount,
// isMoe, minVramGb, problems, warnings in this order (absent values as null).
std::string gguf_summary_json(const GgufSummary& summary);

}  // namespace kelno::model_lab
