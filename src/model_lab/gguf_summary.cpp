/*
 * Turns a GGUF file into the checked summary the pages show. summarize_gguf confirms with stat
 * that the path names a regular file, has the header read, and passes the header with the
 * file-system size to summarize_gguf_header. That function copies the header's facts and adds
 * findings: too small, no tensors, truncated data or a header past the end are problems, while a
 * disputed or missing quantization label, an aggressive label or an expert layout are warnings.
 * The label comes from the metadata file type first and the file name second, and
 * gguf_summary_json serialises the result.
 */
#include "model_lab/gguf_summary.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "model_lab/gguf.hpp"

namespace kelno::model_lab {
namespace {

// Files below this many bytes are reported as too small for a model; the finding does not stop the
// other checks.
constexpr std::uint64_t kSmallestModel = 1024;
constexpr double kGiB = 1073741824.0;

// Labels by llama.cpp file type; the gaps (4, 5, 6) and everything from 19 up have none.
constexpr std::array<std::string_view, 19> kFileTypeLabels{
    "F32",  "F16",    "Q4_0",   "Q4_1",   "",       "",       "",       "Q8_0",   "Q5_0", "Q5_1",
    "Q2_K", "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_K_S", "Q4_K_M", "Q5_K_S", "Q5_K_M", "Q6_K",
};

// Labels sought in a file name, the first one found winning: the longer
// names before those they contain (IQ2_XXS before IQ2_XS, BF16 before F16).
constexpr std::array<std::string_view, 28> kNameLabels{
    "IQ1_M",  "IQ1_S",  "IQ2_XXS", "IQ2_XS", "IQ2_S",  "IQ3_XXS", "IQ3_S",  "IQ4_NL", "IQ4_XS", "Q2_K",
    "Q3_K_S", "Q3_K_M", "Q3_K_L",  "Q4_K_S", "Q4_K_M", "Q5_K_S",  "Q5_K_M", "Q6_K",   "Q8_K",   "Q4_0",
    "Q4_1",   "Q5_0",   "Q5_1",    "Q8_0",   "Q8_1",   "BF16",    "F16",    "F32",
};

// Type 15 gives Q4_K_M, while an unset type, 4 to 6, or anything from 19 up gives none, so the
// caller falls back to the file name.
std::optional<std::string> metadata_label(const std::optional<std::uint32_t>& file_type) {
    if (!file_type || *file_type >= kFileTypeLabels.size() || kFileTypeLabels[*file_type].empty()) {
        return std::nullopt;
    }
    return std::string(kFileTypeLabels[*file_type]);
}

// Only the last path component is searched, after ASCII upper-casing: model-q4_k_m.gguf becomes
// MODEL-Q4_K_M.GGUF and yields Q4_K_M. A name that is empty or not valid UTF-8 gives none.
std::optional<std::string> name_label(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !utf8::valid_utf8(name)) return std::nullopt;
    // Only ASCII letters change, so multibyte UTF-8 sequences stay intact.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (std::string_view label : kNameLabels) {
        if (name.find(label) != std::string::npos) return std::string(label);
    }
    return std::nullopt;
}

// The label, and the warning that goes with it when the two sources disagree
// or neither tells. Both labels are upper case, so equal ignoring case is equal.
std::string choose_quant(const GgufHeader& header, const std::filesystem::path& path,
                         std::vector<std::string>& warnings) {
    auto from_metadata = metadata_label(header.file_type);
    auto from_name = name_label(path);
    if (from_metadata && from_name && *from_metadata != *from_name) {
        warnings.push_back("квант в метаданных (" + *from_metadata + ") не совпадает с именем файла (" +
                           *from_name + ")");
    }
    // Metadata wins over the name; any disagreement was reported just above, so the name is
    // dropped here without another warning.
    if (from_metadata) return *from_metadata;
    if (from_name) return *from_name;
    warnings.push_back("квант не определён: нет general.file_type и метки в имени");
    return "unknown";
}

// Formats the ids as a bracketed list, so {3, 40} gives [3, 40] and an empty vector gives [].
std::string decimal_list(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// The weights plus 5 %, plus 0.75 GiB for everything else, raised to the
// next half GiB.
float min_vram_gb(std::uint64_t weights_bytes) {
    // Example: 8 GiB of weights gives 8 × 1.05 + 0.75 = 9.15, doubled 18.3, ceiled 19, halved 9.5
    // GiB. Zero weights still give 1.0.
    const double gib = static_cast<double>(weights_bytes) * 1.05 / kGiB + 0.75;
    return static_cast<float>(std::ceil(2.0 * gib) / 2.0);
}

}  // namespace

Result<GgufSummary> summarize_gguf(const std::filesystem::path& path) {
    // Lossy text, so a path that is not valid UTF-8 can still be named in messages.
    const std::string shown = utf8::lossy(path.native());
    struct stat st {};
    // A path with a NUL byte would name a shorter path to the system.
    const int err = path.native().find('\0') != std::string::npos ? EINVAL
                    : ::stat(path.c_str(), &st) != 0              ? errno
                                                                  : 0;
    // EINVAL from the NUL check and errno from a failed stat both end here, with the OS error text
    // in the message.
    if (err != 0) return fail(with_os_error("не удалось открыть " + shown + ": ", err));
    // Directories, devices and other non-regular entries are refused before any reading.
    if (!S_ISREG(st.st_mode)) return fail("это не файл: " + shown);
    KELNO_ASSIGN_OR_RETURN(const GgufHeader header, read_gguf_header(path));
    // The size passed on is the file system's, not anything the header declares, so truncation is
    // measured against the real file.
    return summarize_gguf_header(header, path, static_cast<std::uint64_t>(st.st_size));
}

GgufSummary summarize_gguf_header(const GgufHeader& header, const std::filesystem::path& path,
                                  std::uint64_t size_bytes) {
    GgufSummary s;
    s.path = utf8::lossy(path.native());
    s.size_bytes = size_bytes;
    s.version = header.version;
    s.tensor_count = header.tensor_count;
    s.architecture = header.architecture;
    s.model_name = header.name;
    s.file_type = header.file_type;
    s.expert_count = header.expert_count;
    s.expert_used_count = header.expert_used_count;
    s.block_count = header.block_count;
    s.parameter_count = header.parameter_count;
    s.weights_bytes = header.tensor_bytes;

    if (s.size_bytes < kSmallestModel) {
        s.problems.push_back("файл слишком мал для модели: " + std::to_string(s.size_bytes) + " байт");
    }
    if (header.tensors.empty()) s.problems.push_back("в файле нет тензоров");
    // With an unknown tensor type the byte size of that tensor is unknown and data_end holds the
    // file length, so comparing it would prove nothing; a warning replaces the truncation check.
    if (!header.all_types_listed) {
        s.warnings.push_back("неизвестный тип тензора " + decimal_list(header.unlisted_types) +
                             ": размер файла не проверен");
    } else if (header.data_end > s.size_bytes) {
        // The subtraction cannot wrap because this branch runs only when data_end exceeds the
        // size. Example: data_end 5000 and a size of 4000 report 1000 missing.
        s.problems.push_back("файл обрезан: по таблице нужно " + std::to_string(header.data_end) +
                             " байт, есть " + std::to_string(s.size_bytes) + " байт (не хватает " +
                             std::to_string(header.data_end - s.size_bytes) + ")");
    }
    // Kept apart from the branch above, so it also runs when a type is unknown.
    if (header.data_offset > s.size_bytes) s.problems.push_back("таблица тензоров выходит за конец файла");

    s.quant = choose_quant(header, path, s.warnings);
    // The file-type table has no IQ labels, so only a label taken from the file name can raise
    // this warning.
    if (s.quant.starts_with("IQ1") || s.quant.starts_with("IQ2")) {
        s.warnings.push_back(s.quant +
                             " — агрессивный квант: качество на reasoning и tool calling может просесть");
    }
    s.min_vram_gb = min_vram_gb(s.weights_bytes);
    // No expert count, or a count of 0 or 1, is treated as a dense model.
    s.is_moe = s.expert_count && *s.expert_count >= 2;
    if (s.is_moe) {
        // An absent active count prints as ? rather than dropping the warning.
        const std::string active = s.expert_used_count ? std::to_string(*s.expert_used_count) : "?";
        s.warnings.push_back("MoE: " + std::to_string(*s.expert_count) + " экспертов, " + active +
                             " активных на токен. Если веса не влезают в VRAM, вынесите экспертов на CPU "
                             "через --n-cpu-moe — модель запустится, но медленнее");
    }
    return s;
}

std::string gguf_summary_json(const GgufSummary& s) {
    json::Writer w;
    w.begin_object();
    w.member("path", s.path);
    w.member("sizeBytes", s.size_bytes);
    w.member("version", s.version);
    w.member("tensorCount", s.tensor_count);
    w.member("architecture", s.architecture);
    w.member("modelName", s.model_name);
    w.member("quant", s.quant);
    w.member("fileType", s.file_type);
    w.member("parameterCount", s.parameter_count);
    w.member("weightsBytes", s.weights_bytes);
    w.member("expertCount", s.expert_count);
    w.member("expertUsedCount", s.expert_used_count);
    w.member("blockCount", s.block_count);
    w.member("isMoe", s.is_moe);
    w.member("minVramGb", s.min_vram_gb);
    w.member("problems", s.problems);
    w.member("warnings", s.warnings);
    w.end_object();
    return w.take();
}

}  // namespace kelno::model_lab
