#include "model_lab/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string_view>

#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"

namespace kelno::model_lab {
namespace {

constexpr std::uint64_t kMaxTensors = 10'000'000;
constexpr std::uint64_t kMaxMetadata = 1'000'000;
constexpr std::uint64_t kMaxString = 268'435'456;  // 256 MiB
constexpr std::uint64_t kMaxArray = 10'000'000;
constexpr std::uint32_t kMaxDims = 8;
constexpr unsigned kMaxDepth = 8;  // deepest metadata value: an entry's own value is at depth 0
constexpr std::size_t kBufferSize = 8192;
constexpr std::size_t kReservedTensors = 4096;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kShorterThanHeader = "файл короче заголовка GGUF";
constexpr std::string_view kBadMagic = "это не GGUF: неверная сигнатура";
constexpr std::string_view kCutInHeader = "файл обрезан в заголовке";
constexpr std::string_view kCutInString = "файл обрезан в строке заголовка";
constexpr std::string_view kCutInMetadata = "файл обрезан в метаданных";
constexpr std::string_view kTooDeep = "слишком глубокая вложенность метаданных";

// Metadata value types.
enum : std::uint32_t {
    kUint8 = 0,
    kInt8 = 1,
    kUint16 = 2,
    kInt16 = 3,
    kUint32 = 4,
    kInt32 = 5,
    kFloat32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kUint64 = 10,
    kInt64 = 11,
    kFloat64 = 12,
};

// The width of a fixed-size metadata value; 0 for STRING and ARRAY.
constexpr std::array<std::uint8_t, 13> kValueWidth{1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

struct BlockLayout {
    std::uint32_t elements = 0;  // 0: not a known type
    std::uint32_t bytes = 0;
};

// GGML tensor types by id: elements and bytes per block. Ids 4 and 5 are
// gaps; ids past the end are unknown too.
constexpr std::array<BlockLayout, 36> kGgmlTypes{{
    {1, 4},      // 0 F32
    {1, 2},      // 1 F16
    {32, 18},    // 2 Q4_0
    {32, 20},    // 3 Q4_1
    {0, 0},      // 4
    {0, 0},      // 5
    {32, 22},    // 6 Q5_0
    {32, 24},    // 7 Q5_1
    {32, 34},    // 8 Q8_0
    {32, 36},    // 9 Q8_1
    {256, 84},   // 10 Q2_K
    {256, 110},  // 11 Q3_K
    {256, 144},  // 12 Q4_K
    {256, 176},  // 13 Q5_K
    {256, 210},  // 14 Q6_K
    {256, 292},  // 15 Q8_K
    {256, 66},   // 16 IQ2_XXS
    {256, 74},   // 17 IQ2_XS
    {256, 98},   // 18 IQ3_XXS
    {256, 50},   // 19 IQ1_S
    {32, 18},    // 20 IQ4_NL
    {256, 110},  // 21 IQ3_S
    {256, 82},   // 22 IQ2_S
    {256, 136},  // 23 IQ4_XS
    {1, 1},      // 24 I8
    {1, 2},      // 25 I16
    {1, 4},      // 26 I32
    {1, 8},      // 27 I64
    {1, 8},      // 28 F64
    {256, 56},   // 29 IQ1_M
    {1, 2},      // 30 BF16
    {32, 18},    // 31 Q4_0_4_4
    {32, 18},    // 32 Q4_0_4_8
    {32, 18},    // 33 Q4_0_8_8
    {256, 54},   // 34 TQ1_0
    {256, 66},   // 35 TQ2_0
}};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? kU64Max : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// The byte size of `elements` elements of a listed type: whole blocks.
std::uint64_t tensor_size(const BlockLayout& layout, std::uint64_t elements) {
    const std::uint64_t blocks = elements / layout.elements + (elements % layout.elements != 0 ? 1 : 0);
    return saturating_mul(blocks, layout.bytes);
}

// A reader over an open file with one 8 KiB buffer. Interrupted reads are
// retried; a failed read keeps its errno.
class BufferedReader {
public:
    enum class Got { all, end, failure };

    explicit BufferedReader(int fd) : fd_(fd) {}

    // Exactly `n` bytes into `out`.
    Got read(char* out, std::size_t n) {
        while (n > 0) {
            if (pos_ == len_) {
                if (Got got = refill(); got != Got::all) return got;
            }
            const std::size_t take = std::min(n, len_ - pos_);
            std::copy_n(buffer_.data() + pos_, take, out);
            pos_ += take;
            out += take;
            n -= take;
        }
        return Got::all;
    }

    // Passes over `n` bytes without keeping them.
    Got discard(std::uint64_t n) {
        while (n > 0) {
            if (pos_ == len_) {
                if (Got got = refill(); got != Got::all) return got;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
            pos_ += take;
            n -= take;
        }
        return Got::all;
    }

    // The position in the file of the next byte a read returns.
    std::uint64_t position() const { return consumed_ - (len_ - pos_); }

    int error() const { return error_; }

private:
    Got refill() {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got > 0) {
                pos_ = 0;
                len_ = static_cast<std::size_t>(got);
                consumed_ += len_;
                return Got::all;
            }
            if (got == 0) return Got::end;
            if (errno == EINTR) continue;
            error_ = errno;
            return Got::failure;
        }
    }

    int fd_;
    std::array<char, kBufferSize> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::uint64_t consumed_ = 0;  // bytes taken from the file into the buffer so far
    int error_ = 0;
};

using Got = BufferedReader::Got;

// A little-endian number of the header.
template <class T>
Result<T> read_number(BufferedReader& in) {
    std::array<char, sizeof(T)> raw;
    if (in.read(raw.data(), raw.size()) != Got::all) return fail(std::string(kCutInHeader));
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        value = static_cast<T>((value << 8) | static_cast<unsigned char>(raw[i]));
    return value;
}

// A stored string: keys, stored values and tensor names. It grows as its
// bytes arrive, so a declared length the file does not hold costs nothing.
Result<std::string> read_string(BufferedReader& in) {
    KELNO_ASSIGN_OR_RETURN(const std::uint64_t length, read_number<std::uint64_t>(in));
    if (length > kMaxString) {
        return fail("слишком длинная строка в заголовке: " + std::to_string(length) + " байт");
    }
    // Each step reads at most as much again as was read before it.
    std::string text;
    while (text.size() < length) {
        const std::size_t before = text.size();
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - before, std::max(kBufferSize, before)));
        text.resize(before + chunk);
        if (in.read(text.data() + before, chunk) != Got::all) return fail(std::string(kCutInString));
    }
    if (auto broken = utf8::utf8_error(text)) return fail("строка заголовка не UTF-8: " + *broken);
    return text;
}

// Skipped bytes that the file does not hold, or a read that failed.
std::string discard_failure(const BufferedReader& in, Got got) {
    return got == Got::end ? std::string(kCutInMetadata) : os_error_text(in.error());
}

// Walks over one metadata value of `type` at `depth` without keeping it.
Status skip_value(BufferedReader& in, std::uint32_t type, unsigned depth) {
    if (depth > kMaxDepth) return fail(std::string(kTooDeep));
    if (type > kFloat64) return fail("неизвестный тип метаданных: " + std::to_string(type));
    if (type == kString) {
        KELNO_ASSIGN_OR_RETURN(const std::uint64_t length, read_number<std::uint64_t>(in));
        if (length > kMaxString) {
            return fail("слишком длинная строка метаданных: " + std::to_string(length) + " байт");
        }
        if (Got got = in.discard(length); got != Got::all) return fail(discard_failure(in, got));
        return {};
    }
    if (type == kArray) {
        KELNO_ASSIGN_OR_RETURN(const std::uint32_t element_type, read_number<std::uint32_t>(in));
        KELNO_ASSIGN_OR_RETURN(const std::uint64_t count, read_number<std::uint64_t>(in));
        if (count > kMaxArray) return fail("слишком длинный массив метаданных: " + std::to_string(count));
        if (count == 0) return {};
        if (element_type <= kFloat64 && kValueWidth[element_type] != 0 && depth + 1 <= kMaxDepth) {
            // Fixed-size elements pass in one go (at most 80 MB, no overflow).
            if (Got got = in.discard(count * kValueWidth[element_type]); got != Got::all) {
                return fail(discard_failure(in, got));
            }
            return {};
        }
        for (std::uint64_t i = 0; i < count; ++i) KELNO_TRY(skip_value(in, element_type, depth + 1));
        return {};
    }
    if (Got got = in.discard(kValueWidth[type]); got != Got::all) return fail(discard_failure(in, got));
    return {};
}

// A stored count: UINT32 as read, UINT64 clamped to the u32 range.
Result<std::uint32_t> read_count(BufferedReader& in, std::uint32_t type) {
    if (type == kUint32) return read_number<std::uint32_t>(in);
    KELNO_ASSIGN_OR_RETURN(const std::uint64_t value, read_number<std::uint64_t>(in));
    return static_cast<std::uint32_t>(std::min(value, kU32Max));
}

// One metadata entry: a fact the header keeps, or a value walked over.
Status read_metadata_entry(BufferedReader& in, GgufHeader& header) {
    KELNO_ASSIGN_OR_RETURN(const std::string key, read_string(in));
    KELNO_ASSIGN_OR_RETURN(const std::uint32_t type, read_number<std::uint32_t>(in));
    const bool is_count = type == kUint32 || type == kUint64;
    if (type == kString && key == "general.name") {
        KELNO_ASSIGN_OR_RETURN(header.name, read_string(in));
    } else if (type == kString && key == "general.architecture") {
        KELNO_ASSIGN_OR_RETURN(header.architecture, read_string(in));
    } else if (type == kUint32 && key == "general.file_type") {
        KELNO_ASSIGN_OR_RETURN(header.file_type, read_number<std::uint32_t>(in));
    } else if (is_count && key.ends_with(".expert_count")) {
        KELNO_ASSIGN_OR_RETURN(header.expert_count, read_count(in, type));
    } else if (is_count && key.ends_with(".expert_used_count")) {
        KELNO_ASSIGN_OR_RETURN(header.expert_used_count, read_count(in, type));
    } else if (is_count && key.ends_with(".block_count")) {
        KELNO_ASSIGN_OR_RETURN(header.block_count, read_count(in, type));
    } else {
        KELNO_TRY(skip_value(in, type, 0));
    }
    return {};
}

Result<GgufTensorInfo> read_tensor_info(BufferedReader& in) {
    GgufTensorInfo tensor;
    KELNO_ASSIGN_OR_RETURN(tensor.name, read_string(in));
    KELNO_ASSIGN_OR_RETURN(const std::uint32_t dim_count, read_number<std::uint32_t>(in));
    if (dim_count > kMaxDims) {
        return fail("у тензора " + tensor.name + " слишком много измерений: " + std::to_string(dim_count));
    }
    tensor.dims.reserve(dim_count);
    for (std::uint32_t i = 0; i < dim_count; ++i) {
        KELNO_ASSIGN_OR_RETURN(const std::uint64_t dim, read_number<std::uint64_t>(in));
        tensor.dims.push_back(dim);
    }
    KELNO_ASSIGN_OR_RETURN(tensor.ggml_type, read_number<std::uint32_t>(in));
    KELNO_ASSIGN_OR_RETURN(tensor.offset, read_number<std::uint64_t>(in));
    return tensor;
}

// The counts and sizes that follow from the tensor table.
void add_tensor_totals(GgufHeader& header, std::uint64_t file_length) {
    header.data_end = header.data_offset;
    for (const auto& tensor : header.tensors) {
        std::uint64_t elements = 1;
        for (std::uint64_t dim : tensor.dims) elements = saturating_mul(elements, dim);
        header.parameter_count = saturating_add(header.parameter_count, elements);
        if (tensor.ggml_type < kGgmlTypes.size() && kGgmlTypes[tensor.ggml_type].elements != 0) {
            const std::uint64_t size = tensor_size(kGgmlTypes[tensor.ggml_type], elements);
            header.tensor_bytes = saturating_add(header.tensor_bytes, size);
            const std::uint64_t end = saturating_add(saturating_add(header.data_offset, tensor.offset), size);
            header.data_end = std::max(header.data_end, end);
        } else if (std::ranges::find(header.unlisted_types, tensor.ggml_type) ==
                   header.unlisted_types.end()) {
            header.unlisted_types.push_back(tensor.ggml_type);
        }
    }
    header.all_types_listed = header.unlisted_types.empty();
    if (!header.all_types_listed) header.data_end = file_length;
}

Result<GgufHeader> read_header(BufferedReader& in, std::uint64_t file_length) {
    std::array<char, 4> magic;
    if (in.read(magic.data(), magic.size()) != Got::all) return fail(std::string(kShorterThanHeader));
    if (std::string_view(magic.data(), magic.size()) != "GGUF") return fail(std::string(kBadMagic));

    GgufHeader header;
    KELNO_ASSIGN_OR_RETURN(header.version, read_number<std::uint32_t>(in));
    if (header.version < 2)
        return fail("GGUF версии " + std::to_string(header.version) + " не поддерживается");
    KELNO_ASSIGN_OR_RETURN(header.tensor_count, read_number<std::uint64_t>(in));
    KELNO_ASSIGN_OR_RETURN(header.metadata_count, read_number<std::uint64_t>(in));
    if (header.metadata_count > kMaxMetadata) {
        return fail("слишком много метаданных: " + std::to_string(header.metadata_count));
    }
    if (header.tensor_count > kMaxTensors) {
        return fail("слишком много тензоров: " + std::to_string(header.tensor_count));
    }

    for (std::uint64_t i = 0; i < header.metadata_count; ++i) KELNO_TRY(read_metadata_entry(in, header));

    header.tensors.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(header.tensor_count, kReservedTensors)));
    for (std::uint64_t i = 0; i < header.tensor_count; ++i) {
        KELNO_ASSIGN_OR_RETURN(auto tensor, read_tensor_info(in));
        header.tensors.push_back(std::move(tensor));
    }
    header.data_offset = in.position();
    add_tensor_totals(header, file_length);
    return header;
}

}  // namespace

Result<GgufHeader> read_gguf_header(const std::filesystem::path& path) {
    // A path with a NUL byte would name a shorter path to the system.
    if (path.native().find('\0') != std::string::npos) {
        return fail(with_os_error("не удалось открыть " + utf8::lossy(path.native()) + ": ", EINVAL));
    }
    // Without blocking: a FIFO put in the file's place ends the read instead of hanging it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(with_os_error("не удалось открыть " + utf8::lossy(path.native()) + ": ", errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    BufferedReader in(fd.get());
    return read_header(in, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace kelno::model_lab
