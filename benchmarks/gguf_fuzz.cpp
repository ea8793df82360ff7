// The GGUF header reader and the model summary against damaged files (not a
// test). The driver writes its own seed files (valid small models with
// metadata strings, arrays, nested arrays and tensors), then for a given time
// mutates them (bit flips, byte sets, u32 and u64 fields set to boundary
// values, truncations, cuts, duplications, splices between inputs) and runs
// read_gguf_header and summarize_gguf on each. Built with AddressSanitizer
// and UBSan, so a bad read or an undefined operation ends the run with a
// report; allocations are capped, so an allocation that follows a declared
// count instead of the bytes read fails loudly; every input that reads is
// also checked for the header's own invariants. The input under test is
// always the file printed at the start: after a crash it is the culprit.
//
//   gguf_fuzz [--seconds N] [--seed S]   mutate for N seconds (default 60)
//   gguf_fuzz FILE...                    read FILEs and print what was found

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "model_lab/gguf.hpp"
#include "model_lab/gguf_summary.hpp"
#include "model_lab/gguf_writer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELNO_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELNO_FUZZ_ASAN 1
#endif
#endif

#ifdef KELNO_FUZZ_ASAN
// AddressSanitizer reserves terabytes of address space for its shadow, so a
// limit on the address space would stop it from starting; its allocator
// takes the cap instead: one allocation above 512 MiB, or a resident size
// above 1 GiB, ends the run with a report.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=0:max_allocation_size_mb=512:hard_rss_limit_mb=1024:"
           "quarantine_size_mb=64:detect_leaks=1";
}
#endif

namespace {

namespace fs = std::filesystem;
namespace g = kelno::test::gguf;
using kelno::model_lab::GgufHeader;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kAddressSpaceCap = 512ull << 20;
constexpr unsigned kSecondsPerInput = 10;  // a read that takes longer is a hang
constexpr std::size_t kCorpusCap = 512;

struct Seed {
    std::string bytes;
    std::vector<std::size_t> fields;  // where length and count fields start
};

// Collects the bytes of a seed and where its length and count fields are.
class SeedWriter {
public:
    SeedWriter& raw(std::string_view b) {
        seed_.bytes += b;
        return *this;
    }
    SeedWriter& u32(std::uint32_t v) {
        seed_.fields.push_back(seed_.bytes.size());
        return raw(g::u32(v));
    }
    SeedWriter& u64(std::uint64_t v) {
        seed_.fields.push_back(seed_.bytes.size());
        return raw(g::u64(v));
    }
    SeedWriter& str(std::string_view s) { return u64(s.size()).raw(s); }
    SeedWriter& key(std::string_view k, std::uint32_t type) { return str(k).u32(type); }
    SeedWriter& array(std::uint32_t element_type, std::uint64_t count) {
        return u32(element_type).u64(count);
    }
    SeedWriter& tensor(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint32_t type,
                       std::uint64_t offset) {
        str(name).u32(static_cast<std::uint32_t>(dims.size()));
        for (auto d : dims) u64(d);
        return u32(type).u64(offset);
    }
    SeedWriter& preamble(std::uint64_t tensors, std::uint64_t metadata) {
        raw("GGUF");
        return u32(3).u64(tensors).u64(metadata);
    }
    std::size_t size() const { return seed_.bytes.size(); }
    Seed take() { return std::move(seed_); }

private:
    Seed seed_;
};

// A metadata section of every kind of value: 15 entries.
void full_metadata(SeedWriter& w) {
    w.key("general.architecture", g::kString).str("llama");
    w.key("general.name", g::kString).str("Тестовая модель");
    w.key("general.file_type", g::kU32).u32(15);
    w.key("llama.block_count", g::kU32).u32(2);
    w.key("llama.expert_count", g::kU64).u64(8);
    w.key("llama.expert_used_count", g::kU32).u32(2);
    w.key("llama.rope.freq_base", g::kF32).raw(g::u32(0x461C4000));
    w.key("general.quantized", g::kBool).raw("\x01");
    w.key("llama.norm_eps", g::kF64).raw(g::u64(0x3EB0C6F7A0B5ED8D));
    w.key("tokenizer.ggml.tokens", g::kArray).array(g::kString, 6);
    for (const char* t : {"<s>", "</s>", "привет", "мир", "", "\xe2\x96\x81the"}) w.str(t);
    w.key("tokenizer.ggml.scores", g::kArray).array(g::kF32, 6);
    for (int i = 0; i < 6; ++i) w.raw(g::u32(0x3F800000 + i));
    w.key("tokenizer.ggml.merges", g::kArray).array(g::kArray, 2);
    w.array(g::kI32, 2).raw(g::u32(1) + g::u32(2));
    w.array(g::kString, 1).str("a b");
    w.key("test.deep", g::kArray);
    for (int i = 0; i < 7; ++i) w.array(g::kArray, 1);
    w.array(g::kU16, 2).raw(g::le(1, 2) + g::le(2, 2));
    w.key("test.empty", g::kArray).array(g::kI64, 0);
    // Arrays down to depth 8, the last one empty: one count away from too deep.
    w.key("test.deepest", g::kArray);
    for (int i = 0; i < 8; ++i) w.array(g::kArray, 1);
    w.array(g::kArray, 0);
}

// The data section after the header: exactly `bytes` of zeros.
void data(SeedWriter& w, std::size_t bytes) { w.raw(std::string(bytes, '\0')); }

std::vector<Seed> make_seeds() {
    std::vector<Seed> seeds;
    {  // a complete small model
        SeedWriter w;
        w.preamble(4, 15);
        full_metadata(w);
        w.tensor("token_embd.weight", {16, 6}, g::kTensorF32, 0);
        w.tensor("blk.0.attn_q.weight", {512}, g::kTensorQ4K, 384);
        w.tensor("blk.0.ffn_norm.weight", {}, g::kTensorF16, 672);
        w.tensor("output.weight", {32, 2, 2}, 8, 704);
        data(w, 704 + 4 * 34);
        seeds.push_back(w.take());
    }
    {  // tensors only, one of a type the table does not know
        SeedWriter w;
        w.preamble(3, 0);
        w.tensor("a", {7, 3}, g::kTensorF32, 0);
        w.tensor("b", {300}, 39, 96);
        w.tensor("c", {1}, 30, 4096);
        data(w, 200);
        seeds.push_back(w.take());
    }
    {  // metadata only
        SeedWriter w;
        w.preamble(0, 15);
        full_metadata(w);
        seeds.push_back(w.take());
    }
    {  // many small tensors
        SeedWriter w;
        w.preamble(40, 2);
        w.key("general.architecture", g::kString).str("qwen3moe");
        w.key("qwen3moe.expert_count", g::kU32).u32(128);
        for (std::uint32_t i = 0; i < 40; ++i)
            w.tensor("t." + std::to_string(i), {32, i + 1}, i % 36, i * 64);
        data(w, 40 * 64);
        seeds.push_back(w.take());
    }
    return seeds;
}

const std::vector<std::uint64_t> kU64Values = {0,
                                               1,
                                               2,
                                               8,
                                               9,
                                               255,
                                               4095,
                                               4096,
                                               4097,
                                               65535,
                                               999'999,
                                               1'000'000,
                                               1'000'001,
                                               9'999'999,
                                               10'000'000,
                                               10'000'001,
                                               268'435'455,
                                               268'435'456,
                                               268'435'457,
                                               0x7FFFFFFF,
                                               0xFFFFFFFF,
                                               0x100000000,
                                               0x7FFFFFFFFFFFFFFF,
                                               0x8000000000000000,
                                               0xFFFFFFFFFFFFFFFE,
                                               0xFFFFFFFFFFFFFFFF};
const std::vector<std::uint32_t> kU32Values = {0,  1,  2,  3,  4,  5,  7,  8,  9,          10,
                                               11, 12, 13, 30, 35, 36, 39, 99, 0x7FFFFFFF, 0xFFFFFFFF};

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    bool chance(int one_in) { return below(static_cast<std::size_t>(one_in)) == 0; }

    // Applies one to four mutations to `bytes`; `fields` are the seed's field
    // positions, still valid while no mutation moved bytes.
    void mutate(std::string& bytes, const std::vector<std::size_t>& fields,
                const std::vector<std::string>& others) {
        const std::size_t rounds = 1 + below(4);
        bool moved = false;
        for (std::size_t r = 0; r < rounds; ++r) {
            const std::size_t pos = !moved && !fields.empty() && chance(2) ? fields[below(fields.size())]
                                                                           : below(bytes.size() + 1);
            switch (below(9)) {
                case 0:  // flip a bit
                    if (pos < bytes.size()) bytes[pos] = static_cast<char>(bytes[pos] ^ (1 << below(8)));
                    break;
                case 1: {  // set a byte
                    static constexpr unsigned char kBytes[] = {0,    1,    0x7F, 0x80, 0xC0,
                                                               0xE2, 0xED, 0xF4, 0xFF};
                    if (pos < bytes.size())
                        bytes[pos] = static_cast<char>(chance(2) ? kBytes[below(9)] : below(256));
                    break;
                }
                case 2:
                case 3:  // a u64 field
                    put(bytes, pos,
                        g::u64(kU64Values[below(kU64Values.size())] + (chance(8) ? bytes.size() : 0)));
                    break;
                case 4:  // a u32 field
                    put(bytes, pos, g::u32(kU32Values[below(kU32Values.size())]));
                    break;
                case 5:  // truncate
                    bytes.resize(std::min(bytes.size(), pos));
                    moved = true;
                    break;
                case 6:  // cut a range
                    bytes.erase(std::min(bytes.size(), pos), 1 + below(32));
                    moved = true;
                    break;
                case 7:  // duplicate a range
                    if (pos < bytes.size()) bytes.insert(pos, bytes.substr(pos, 1 + below(64)));
                    moved = true;
                    break;
                default: {  // splice in a piece of another input
                    const std::string& other = others[below(others.size())];
                    const std::size_t from = below(other.size());
                    const std::string piece = other.substr(from, 1 + below(128));
                    if (chance(2)) {
                        bytes.insert(std::min(bytes.size(), pos), piece);
                    } else {
                        put(bytes, pos, piece);
                    }
                    moved = true;
                    break;
                }
            }
        }
    }

private:
    static void put(std::string& bytes, std::size_t pos, const std::string& value) {
        if (pos >= bytes.size()) return;
        bytes.replace(pos, std::min(value.size(), bytes.size() - pos), value.substr(0, bytes.size() - pos));
    }

    std::mt19937_64 rng_;
};

[[noreturn]] void broken(const fs::path& input, const std::string& what) {
    std::fprintf(stderr, "FAULT: %s\ninput: %s\n", what.c_str(), input.c_str());
    std::abort();
}

// What a successful read must always satisfy.
void check_header(const fs::path& input, const GgufHeader& h, std::uint64_t file_size) {
    if (h.tensors.size() != h.tensor_count) broken(input, "tensor list shorter than declared");
    if (h.data_offset > file_size) broken(input, "header longer than the file");
    if (h.all_types_listed != h.unlisted_types.empty()) broken(input, "all_types_listed disagrees");
    if (h.all_types_listed && h.data_end < h.data_offset) broken(input, "data_end before data_offset");
    if (!h.all_types_listed && h.data_end != file_size) broken(input, "data_end is not the file length");
    for (std::size_t i = 0; i < h.unlisted_types.size(); ++i) {
        for (std::size_t k = i + 1; k < h.unlisted_types.size(); ++k) {
            if (h.unlisted_types[i] == h.unlisted_types[k]) broken(input, "unlisted type twice");
        }
    }
    for (const auto& t : h.tensors) {
        if (t.dims.size() > 8) broken(input, "more than 8 dimensions kept");
        if (!kelno::utf8::valid_utf8(t.name)) broken(input, "tensor name not UTF-8");
    }
    if (h.version < 2) broken(input, "old version read");
}

void write_input(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

bool same_header(const GgufHeader& a, const GgufHeader& b) {
    if (a.version != b.version || a.tensor_count != b.tensor_count || a.metadata_count != b.metadata_count ||
        a.name != b.name || a.architecture != b.architecture || a.file_type != b.file_type ||
        a.expert_count != b.expert_count || a.expert_used_count != b.expert_used_count ||
        a.block_count != b.block_count || a.unlisted_types != b.unlisted_types ||
        a.parameter_count != b.parameter_count || a.tensor_bytes != b.tensor_bytes ||
        a.data_offset != b.data_offset || a.tensors.size() != b.tensors.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.tensors.size(); ++i) {
        const auto& x = a.tensors[i];
        const auto& y = b.tensors[i];
        if (x.name != y.name || x.dims != y.dims || x.ggml_type != y.ggml_type || x.offset != y.offset)
            return false;
    }
    return true;
}

// The header depends on the header's bytes alone: the file cut right after
// it reads the same, one byte shorter it does not read.
void check_prefixes(const fs::path& scratch, const std::string& bytes, const GgufHeader& h) {
    write_input(scratch, bytes.substr(0, h.data_offset));
    auto whole = kelno::model_lab::read_gguf_header(scratch);
    if (!whole) broken(scratch, "the header alone does not read: " + whole.error());
    if (!same_header(*whole, h)) broken(scratch, "the header alone reads differently");
    write_input(scratch, bytes.substr(0, h.data_offset - 1));
    if (kelno::model_lab::read_gguf_header(scratch)) broken(scratch, "a header one byte short reads");
}

// The error texts the reader and the summary may give, by their fixed start.
std::string outcome_kind(const std::string& error) {
    static const std::vector<std::string> kKnown = {
        "файл короче заголовка GGUF",
        "это не GGUF: неверная сигнатура",
        "файл обрезан в заголовке",
        "GGUF версии ",
        "слишком много метаданных: ",
        "слишком много тензоров: ",
        "слишком длинная строка в заголовке: ",
        "файл обрезан в строке заголовка",
        "строка заголовка не UTF-8: ",
        "у тензора ",
        "слишком глубокая вложенность метаданных",
        "неизвестный тип метаданных: ",
        "слишком длинная строка метаданных: ",
        "слишком длинный массив метаданных: ",
        "файл обрезан в метаданных",
    };
    for (const auto& k : kKnown) {
        if (error.starts_with(k)) return k;
    }
    return "";
}

// Reads and summarizes `input` (holding `bytes`); returns the outcome's kind
// ("read" or the start of the error text).
std::string run_one(const fs::path& input, const std::string& bytes, const fs::path& scratch) {
    const std::uint64_t file_size = bytes.size();
    auto header = kelno::model_lab::read_gguf_header(input);
    auto summary = kelno::model_lab::summarize_gguf(input);
    if (header.has_value() != summary.has_value()) broken(input, "the reader and the summary disagree");
    if (!header) {
        if (summary.error() != header.error()) broken(input, "the summary changed the reader's error");
        if (!kelno::utf8::valid_utf8(header.error())) broken(input, "error text not UTF-8");
        const std::string kind = outcome_kind(header.error());
        if (kind.empty()) broken(input, "unknown error text: " + header.error());
        return kind;
    }
    check_header(input, *header, file_size);
    check_prefixes(scratch, bytes, *header);
    const std::string json = kelno::model_lab::gguf_summary_json(*summary);
    if (!kelno::json::parse(json)) broken(input, "summary JSON does not parse");
    if (summary->quant.empty()) broken(input, "empty quant label");
    if (summary->min_vram_gb < 1.0f) broken(input, "video memory estimate below 1 GiB");
    return "read";
}

int show(int argc, char** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        auto header = kelno::model_lab::read_gguf_header(path);
        if (!header) {
            std::printf("%s: %s\n", argv[i], header.error().c_str());
            failed = 1;
            continue;
        }
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        std::printf("%s\n  version %u, tensors %llu, metadata %llu, parameters %llu, tensor bytes %llu\n",
                    argv[i], header->version, static_cast<unsigned long long>(header->tensor_count),
                    static_cast<unsigned long long>(header->metadata_count),
                    static_cast<unsigned long long>(header->parameter_count),
                    static_cast<unsigned long long>(header->tensor_bytes));
        std::printf("  data_offset %llu, data_end %llu, file size %llu, all types listed %s\n",
                    static_cast<unsigned long long>(header->data_offset),
                    static_cast<unsigned long long>(header->data_end), static_cast<unsigned long long>(size),
                    header->all_types_listed ? "yes" : "no");
        auto summary = kelno::model_lab::summarize_gguf(path);
        std::printf("  %s\n", summary ? kelno::model_lab::gguf_summary_json(*summary).c_str()
                                      : summary.error().c_str());
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::uint64_t seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    if (argc > 1 && argv[1][0] != '-') return show(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: gguf_fuzz [--seconds N] [--seed S] | gguf_fuzz FILE...\n");
            return 2;
        }
    }
#ifndef KELNO_FUZZ_ASAN
    const rlimit cap{kAddressSpaceCap, kAddressSpaceCap};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::perror("setrlimit");
#endif

    char dir_template[] = "/tmp/kelno-gguf-fuzz-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    // The name carries a quant label, so the summary's name rules run too.
    const fs::path input = dir / "input-Q4_K_M.gguf";
    const fs::path scratch = dir / "prefix.gguf";
    std::printf("seed %llu, %.0f s; input under test: %s\n", static_cast<unsigned long long>(seed), seconds,
                input.c_str());
    std::fflush(stdout);

    const std::vector<Seed> seeds = make_seeds();
    std::vector<std::string> corpus;
    std::map<std::string, std::uint64_t> outcomes;
    for (const auto& s : seeds) {
        corpus.push_back(s.bytes);
        write_input(input, s.bytes);
        const std::string kind = run_one(input, s.bytes, scratch);
        if (kind != "read") broken(input, "a seed does not read: " + kind);
    }

    Mutator mutator(seed);
    std::uint64_t inputs = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (int batch = 0; batch < 64; ++batch) {
            const bool from_seed = corpus.size() == seeds.size() || mutator.chance(2);
            const std::size_t pick = from_seed ? mutator.below(seeds.size()) : mutator.below(corpus.size());
            std::string bytes = corpus[pick];
            mutator.mutate(bytes, from_seed ? seeds[pick].fields : std::vector<std::size_t>{}, corpus);
            write_input(input, bytes);
            ::alarm(kSecondsPerInput);
            const std::string kind = run_one(input, bytes, scratch);
            ::alarm(0);
            ++outcomes[kind];
            ++inputs;
            // Inputs that read become material for further mutations.
            if (kind == "read") {
                if (corpus.size() < kCorpusCap) {
                    corpus.push_back(std::move(bytes));
                } else {
                    corpus[seeds.size() + mutator.below(kCorpusCap - seeds.size())] = std::move(bytes);
                }
            }
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%llu inputs in %.1f s (%.0f/s), no faults\n", static_cast<unsigned long long>(inputs), took,
                inputs / took);
    for (const auto& [kind, n] : outcomes) {
        std::printf("  %10llu  %s\n", static_cast<unsigned long long>(n), kind.c_str());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
