#pragma once
// GGUF bytes for tests and the fuzz driver: little-endian numbers, strings,
// metadata entries and values, tensor-info entries, and a whole file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::test::gguf {

// Metadata value types.
enum Type : std::uint32_t {
    kU8 = 0,
    kI8 = 1,
    kU16 = 2,
    kI16 = 3,
    kU32 = 4,
    kI32 = 5,
    kF32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kU64 = 10,
    kI64 = 11,
    kF64 = 12,
};

// GGML tensor types used here.
enum Ggml : std::uint32_t { kTensorF32 = 0, kTensorF16 = 1, kTensorQ4K = 12 };

inline std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
inline std::string u32(std::uint32_t v) { return le(v, 4); }
inline std::string u64(std::uint64_t v) { return le(v, 8); }

// A string: its u64 length, then its bytes.
inline std::string str(std::string_view s) { return u64(s.size()) + std::string(s); }

// The body of an array value: element type, count, then the elements' bytes.
inline std::string array(std::uint32_t element_type, std::uint64_t count, std::string_view elements) {
    return u32(element_type) + u64(count) + std::string(elements);
}

// `depth` arrays, each holding the next, the innermost holding one UINT8:
// that value sits at `depth` levels below the entry's own value.
inline std::string nested_arrays(int depth) {
    std::string inner = array(kU8, 1, "\x07");
    for (int i = 1; i < depth; ++i) inner = array(kArray, 1, inner);
    return inner;
}

// Arrays each holding the next, the innermost empty and `depth` levels below
// the entry's own value.
inline std::string nested_empty_array(int depth) {
    std::string inner = array(kArray, 0, "");
    for (int i = 0; i < depth; ++i) inner = array(kArray, 1, inner);
    return inner;
}

// A metadata entry: key, value type, value bytes.
inline std::string kv(std::string_view key, std::uint32_t type, std::string_view value) {
    return str(key) + u32(type) + std::string(value);
}

// A tensor-info entry.
inline std::string tensor(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint32_t type,
                          std::uint64_t offset) {
    std::string out = str(name) + u32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) out += u64(d);
    return out + u32(type) + u64(offset);
}

struct File {
    std::uint32_t version = 3;
    std::vector<std::string> metadata;            // kv() entries
    std::vector<std::string> tensors;             // tensor() entries
    std::optional<std::uint64_t> tensor_count;    // declared; the list's length when none
    std::optional<std::uint64_t> metadata_count;  // declared; the list's length when none

    // The header: preamble, metadata, tensor infos.
    std::string header() const {
        std::string out = "GGUF" + u32(version) + u64(tensor_count.value_or(tensors.size())) +
                          u64(metadata_count.value_or(metadata.size()));
        for (const auto& m : metadata) out += m;
        for (const auto& t : tensors) out += t;
        return out;
    }
};

}  // namespace kelno::test::gguf
