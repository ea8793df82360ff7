#pragma once
// The header of a GGUF model file: the preamble, the metadata key/value
// section and the tensor-info table; the tensor data itself is never read.
//
// Of the metadata only seven facts are kept (name, architecture, file type and
// the expert, active-expert and block counts); every other value is walked and
// dropped. Every declared count and length is checked against its limit
// before anything is allocated for it, strings grow only as their bytes are
// read, and all size arithmetic saturates, so a damaged or hostile file ends
// in a short error text, never in a huge allocation or a wrapped size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.hpp"

namespace kelno::model_lab {

// One entry of the tensor-info table, as stored.
struct GgufTensorInfo {
    std::string name;
    std::vector<std::uint64_t> dims;  // in file order, 0 to 8 of them
    std::uint32_t ggml_type = 0;      // also when the type table does not know it
    std::uint64_t offset = 0;         // relative to the start of the data section
};

struct GgufHeader {
    std::uint32_t version = 0;
    std::uint64_t tensor_count = 0;    // as declared
    std::uint64_t metadata_count = 0;  // as declared
    std::optional<std::string> name;   // general.name
    std::optional<std::string> architecture;
    std::optional<std::uint32_t> file_type;
    std::optional<std::uint32_t> expert_count;
    std::optional<std::uint32_t> expert_used_count;
    std::optional<std::uint32_t> block_count;
    std::vector<GgufTensorInfo> tensors;  // in file order
    // Tensor type ids missing from the type table, each once, in order of
    // first appearance.
    std::vector<std::uint32_t> unlisted_types;
    bool all_types_listed = true;
    std::uint64_t parameter_count = 0;  // product of the dimensions, summed; no dimensions count 1
    std::uint64_t tensor_bytes = 0;     // byte size of the tensors of known type
    std::uint64_t data_offset = 0;      // length of the header: where the data section starts
    // Where the tensor data must end: the furthest tensor end, or data_offset
    // without tensors; the file's length when a type is unlisted.
    std::uint64_t data_end = 0;
};

// Reads the header of the GGUF file at `path` through an 8 KiB buffer. The
// file is closed before returning. Blocking.
Result<GgufHeader> read_gguf_header(const std::filesystem::path& path);

}  // namespace kelno::model_lab
