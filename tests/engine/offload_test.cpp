// Reading the layer placement from a llama.cpp server's log: the lines of a
// CPU build as it really prints them (with and without "-lv 4") and the
// placement lines of a GPU build.

#include "engine/offload.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kelno::engine {
namespace {

using Lines = std::vector<std::string>;

// A CPU build started with "-ngl 99 ... -lv 4": the argument parser's
// warnings come first and bare, then the log with its timestamp and level.
const Lines kCpuBuildVerbose = {
    "warning: no usable GPU found, --gpu-layers option will be ignored",
    "warning: one possible reason is that llama.cpp was compiled without GPU support",
    "warning: consult docs/build.md for compilation instructions",
    "0.00.006.026 I cmn  common_param: common_params_print_info: "
    "verbosity = 4 (adjust with the `-lv N` CLI arg)",
    "0.00.006.042 I cmn  common_param:   - CPU     : Test CPU (16000 MiB, 16000 MiB free)",
    "0.00.106.657 I print_info: n_layer               = 2",
    "0.00.106.658 I print_info: n_layer_all           = 2",
    "0.00.106.684 I load_tensors: loading model tensors, this can take a while... (load_mode = mmap)",
    "0.00.107.971 I load_tensors:   CPU_Mapped model buffer size =     7.97 MiB",
    "0.00.108.548 I llama_init_from_model: enabling flash_attn since it is required for quantized V cache",
    "0.00.108.594 I llama_context: flash_attn            = enabled",
    "0.00.109.348 I llama_kv_cache:        CPU KV buffer size =     8.50 MiB",
    "0.00.132.191 I llama_kv_cache: "
    "size =    8.50 MiB ( 32768 cells,   2 layers,  4/1 seqs), K (q8_0):    4.25 MiB",
    "0.00.149.145 I srv  llama_server: model loaded",
    "0.00.149.172 I srv  llama_server: listening on http://127.0.0.1:18480",
};

// A CPU build at the default verbosity: nothing about layers at all.
const Lines kCpuBuildQuiet = {
    "0.00.006.715 I cmn  common_param: common_params_print_info: "
    "verbosity = 3 (adjust with the `-lv N` CLI arg)",
    "0.00.007.142 W srv  llama_server: CORS is set to allow all origins ('*') and no API key is set",
    "0.00.009.230 I srv    load_model: loading model 'models/tiny.gguf'",
    "0.00.151.466 I cmn          init: llama threadpool init, n_threads = 8",
    "0.00.202.621 I srv    load_model: initializing, n_slots = 4, n_ctx_slot = 32768, kv_unified = 'true'",
    "0.00.205.294 I srv  llama_server: model loaded",
    "0.00.205.302 I srv  llama_server: listening on http://127.0.0.1:18480",
};

// A CUDA build's start with `placed` layers of 33 on the GPU.
Lines gpu_build(const std::string& placed) {
    // Only the "offloaded" line varies, so the same start can describe any placement; `placed` is
    // spliced in as written, for example "28/33". The n_layer line says 32 while the offload
    // totals used here say 33.
    return {
        "0.00.020.113 I llama_model_load_from_file_impl: "
        "using device CUDA0 (NVIDIA GeForce RTX 4090) - 23000 MiB free",
        "0.00.106.657 I print_info: n_layer               = 32",
        "0.00.150.210 I load_tensors: offloading 32 repeating layers to GPU",
        "0.00.150.211 I load_tensors: offloaded " + placed + " layers to GPU",
        "0.00.150.240 I load_tensors:        CUDA0 model buffer size =  4403.50 MiB",
        "0.00.150.241 I load_tensors:   CPU_Mapped model buffer size =   281.81 MiB",
        "0.00.160.002 I llama_kv_cache:      CUDA0 KV buffer size =  1088.00 MiB",
        "0.00.160.010 I llama_context: flash_attn            = auto",
        "0.00.205.294 I srv  llama_server: model loaded",
    };
}

TEST(ParseOffloadLog, ReadsTheFactsOfRealStarts) {
    // Expected from the verbose CPU log: 2 layers from n_layer, a CPU_Mapped size of 7 from "7.97
    // MiB", flash attention from "flash_attn = enabled", and no usable GPU from the bare warning
    // printed before the timestamped lines.
    OffloadReport cpu;
    cpu.total_layers = 2;
    cpu.cpu_mapped_mib = 7;
    cpu.flash_attn = true;
    cpu.no_usable_gpu = true;
    EXPECT_EQ(parse_offload_log(kCpuBuildVerbose), cpu);

    // None of the quiet log's lines match a rule, so the report equals a default-constructed one
    // field for field.
    EXPECT_EQ(parse_offload_log(kCpuBuildQuiet), OffloadReport{});

    OffloadReport gpu;
    gpu.device = "NVIDIA GeForce RTX 4090";
    gpu.gpu_layers = 28;
    gpu.total_layers = 33;  // the offload total wins over n_layer
    // 4403.50 MiB becomes 4403 and 281.81 becomes 281: the fraction is cut off, not rounded.
    gpu.model_buffer_mib = 4403;
    gpu.kv_buffer_mib = 1088;
    gpu.cpu_mapped_mib = 281;
    EXPECT_EQ(parse_offload_log(gpu_build("28/33")), gpu);
}

TEST(ParseOffloadLog, LineRules) {
    struct Case {
        const char* name;
        Lines lines;
        OffloadReport expected;
    };
    // Each expected report starts from the defaults and the setter changes only the fields a case
    // is about, so any other field the parser touched would fail the comparison.
    auto report = [](auto&& set) {
        OffloadReport r;
        set(r);
        return r;
    };
    const Case cases[] = {
        {"empty log", {}, {}},
        {"a GPU count that does not read is 0",
         {"load_tensors: offloaded x/33 layers to GPU"},
         report([](auto& r) {
             // The count before the slash does not parse, yet the line still yields a report: the
             // GPU count is set to 0 and the total of 33 is kept.
             r.gpu_layers = 0;
             r.total_layers = 33;
         })},
        {"a total of 0 sets nothing", {"load_tensors: offloaded 33/0 layers to GPU"}, {}},
        {"a total beyond 32 bits sets nothing", {"offloaded 5/4294967296 layers to GPU"}, {}},
        {"no slash sets nothing", {"offloaded 33 layers to GPU"}, {}},
        {"plus signs and blanks around the counts", {"offloaded  +7 / 9 layers to GPU"}, report([](auto& r) {
             // "+7 / 9" still reads as 7 of 9, so a leading plus and blanks on either side of the
             // slash are accepted.
             r.gpu_layers = 7;
             r.total_layers = 9;
         })},
        {"the layer count alone", {"print_info: n_layer          = 32"}, report([](auto& r) {
             // An n_layer line alone fills only the total and leaves the GPU count at its default.
             r.total_layers = 32;
         })},
        {"a later offload line wins",
         {"offloaded 10/33 layers to GPU", "offloaded 33/33 layers to GPU"},
         report([](auto& r) {
             // Lines are read in order and a later offload line overwrites the earlier one, so
             // 10/33 followed by 33/33 gives 33 of 33.
             r.gpu_layers = 33;
             r.total_layers = 33;
         })},
        {"a buffer without a number is absent again",
         {"CUDA0 model buffer size =  4403.50 MiB", "CUDA0 model buffer size = n/a"},
         {}},
        {"buffer sizes are held to 32 bits",
         {"CUDA0 KV buffer size = 5000000000.0 MiB", "CPU_Mapped model buffer size = -3.5 MiB"},
         report([](auto& r) {
             // 5000000000 is above 4294967295, the largest 32-bit value, so it is clamped to that;
             // the negative -3.5 on the next line is clamped to 0.
             r.kv_buffer_mib = std::numeric_limits<std::uint32_t>::max();
             r.cpu_mapped_mib = 0;
         })},
        {"the first device wins",
         {"using device CUDA0 (NVIDIA GeForce RTX 4090) - 23000 MiB free", "CUDA0 (other)"},
         report([](auto& r) { r.device = "NVIDIA GeForce RTX 4090"; })},
        {"a device without its parenthesis closed is not read",
         {"CUDA0 (RTX", "CUDA0 ()"},
         report([](auto& r) { r.device = ""; })},
        {"flash attention left to the server is not on", {"llama_context: flash_attn = auto"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE puts the case name into any failure message, since every case runs through
        // this one EXPECT_EQ.
        EXPECT_EQ(parse_offload_log(c.lines), c.expected);
    }
}

TEST(ClassifyOffload, PlacementClassesAndTheirExplanation) {
    struct Case {
        const char* name;
        Lines lines;
        GpuRequest request;
        OffloadClass expected;
        std::optional<std::string> summary;
    };
    // The expected summaries are Russian text and are compared verbatim, punctuation included, so
    // any change to the wording must be matched here.
    const std::string mostly =
        "Часть весов в оперативной памяти: по нашему замеру скорость падает примерно в 1.84 раза, "
        "с 67 до 36 токенов в секунду. Работать можно";
    const std::string half =
        "По нашему замеру скорость падает примерно в 3.2 раза. Уже заметно медленнее, но терпимо. "
        "Меньший квант был бы быстрее";
    const std::string low =
        "По нашему замеру скорость падает почти в 5 раз, узкое место ушло в процессор. "
        "Нужен меньший квант: убирать слои с GPU дальше почти бесполезно";
    // Every placement summary is a count phrase, a period and a space, then the text for its
    // class; only the count phrase changes between cases of the same class.
    auto on_gpu = [](const char* counts, const std::string& tail) {
        return "на GPU " + std::string(counts) + ". " + tail;
    };
    const std::string unreported = "llama.cpp не отчитался о размещении слоёв. Неизвестно, всё ли на GPU";
    const std::string no_gpu =
        "llama.cpp не нашёл пригодный GPU, все слои на CPU: "
        "сборка без поддержки GPU или устройство недоступно";
    const std::string not_asked = "модель на CPU: слои на GPU для этого запуска не запрашивались";
    // The percentages are rounded to whole numbers: 28/33 is 84.8, shown as 85 (mostly); 4/5 is
    // exactly 80, still mostly; 20/33 is 60.6, shown as 61 (half); 11/20 is exactly 55, still
    // half; 10/33 is 30.3 (low); 1/200 is 0.5, shown as 1. A full placement has no summary at all.
    // When GPU layers were not wanted, the summary is the same whatever the log says. With GPU
    // layers wanted, the no-GPU warning gives cpu_only, while 0/33 gives low at 0%.
    const Case cases[] = {
        {"every layer on the GPU", gpu_build("33/33"), GpuRequest::wanted, OffloadClass::full, std::nullopt},
        {"mostly", gpu_build("28/33"), GpuRequest::wanted, OffloadClass::mostly,
         on_gpu("28 из 33 слоёв (85%)", mostly)},
        {"exactly 80 percent is mostly",
         {"offloaded 4/5 layers to GPU"},
         GpuRequest::wanted,
         OffloadClass::mostly,
         on_gpu("4 из 5 слоёв (80%)", mostly)},
        {"half", gpu_build("20/33"), GpuRequest::wanted, OffloadClass::half,
         on_gpu("20 из 33 слоёв (61%)", half)},
        {"exactly 55 percent is half",
         {"offloaded 11/20 layers to GPU"},
         GpuRequest::wanted,
         OffloadClass::half,
         on_gpu("11 из 20 слоёв (55%)", half)},
        {"low", gpu_build("10/33"), GpuRequest::wanted, OffloadClass::low,
         on_gpu("10 из 33 слоёв (30%)", low)},
        {"half a percent rounds away from zero",
         {"offloaded 1/200 layers to GPU"},
         GpuRequest::wanted,
         OffloadClass::low,
         on_gpu("1 из 200 слоёв (1%)", low)},
        {"only the layer count",
         {"print_info: n_layer          = 32"},
         GpuRequest::wanted,
         OffloadClass::unreported,
         unreported},
        {"a CPU build at the default verbosity says nothing", kCpuBuildQuiet, GpuRequest::wanted,
         OffloadClass::unreported, unreported},
        {"a CPU build asked for GPU layers says it found no GPU", kCpuBuildVerbose, GpuRequest::wanted,
         OffloadClass::cpu_only, no_gpu},
        {"a CPU run asked for, at the default verbosity", kCpuBuildQuiet, GpuRequest::not_wanted,
         OffloadClass::cpu_only, not_asked},
        {"a CPU run asked for, at -lv 4", kCpuBuildVerbose, GpuRequest::not_wanted, OffloadClass::cpu_only,
         not_asked},
        {"a GPU build told to keep every layer on the CPU", gpu_build("0/33"), GpuRequest::not_wanted,
         OffloadClass::cpu_only, not_asked},
        {"the same placement when GPU layers were wanted", gpu_build("0/33"), GpuRequest::wanted,
         OffloadClass::low, on_gpu("0 из 33 слоёв (0%)", low)},
        {"an empty log", {}, GpuRequest::wanted, OffloadClass::unreported, unreported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One parsed report feeds both classify_offload and offload_summary, so the class and its
        // text are checked against the same placement.
        const OffloadReport report = parse_offload_log(c.lines);
        EXPECT_EQ(classify_offload(report, c.request), c.expected);
        EXPECT_EQ(offload_summary(report, c.request), c.summary);
    }
}

}  // namespace
}  // namespace kelno::engine
