#pragma once
// Where a llama.cpp server put the model's layers, read from its log.
//
// The server writes its whole log to standard error, each line after a
// timestamp and a level letter ("0.00.106.657 I print_info: n_layer = 32"),
// except the warnings of its argument parsing, which come before the log
// starts and carry no prefix. The facts are found by fixed texts anywhere in
// a line, so the prefix does not matter:
//
//   load_tensors: offloaded 33/33 layers to GPU         layers on the GPU / of the model
//   print_info: n_layer = 32                            the model's layers (at -lv 4)
//   load_tensors: CUDA0 model buffer size = 4403.50 MiB
//   llama_kv_cache: CUDA0 KV buffer size = 1024.00 MiB
//   load_tensors: CPU_Mapped model buffer size = 7.97 MiB  (at -lv 4)
//   llama_context: flash_attn = enabled                 (or "enabling flash_attn ...")
//   using device CUDA0 (NVIDIA GeForce RTX 4090) - 23000 MiB free
//   warning: no usable GPU found, --gpu-layers option will be ignored
//
// A build without GPU support never writes the "offloaded" line; when it was
// asked for GPU layers it writes the "no usable GPU" warning instead. So a
// run on the CPU is told apart from a placement the server did not report:
// by the caller, who knows it asked for no GPU layers, or by that warning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelno::engine {

struct OffloadReport {
    std::optional<std::string> device;  // the CUDA device's name, as in "CUDA0 (<name>)"
    std::optional<std::uint32_t> gpu_layers;
    std::optional<std::uint32_t> total_layers;
    std::optional<std::uint32_t> model_buffer_mib;  // on the first CUDA device
    std::optional<std::uint32_t> kv_buffer_mib;     // on the first CUDA device
    std::optional<std::uint32_t> cpu_mapped_mib;    // the model mapped in main memory
    bool flash_attn = false;
    bool no_usable_gpu = false;  // the server found no GPU and ignored the GPU layers asked for

    bool operator==(const OffloadReport&) const = default;
};

// Whether the launch asked the server for layers on the GPU ("-ngl" above 0).
enum class GpuRequest : unsigned char { wanted, not_wanted };

enum class OffloadClass : unsigned char {
    full,        // every layer on the GPU
    mostly,      // at least 80 % of them
    half,        // at least 55 %
    low,         // fewer
    unreported,  // GPU layers were wanted and the log does not say where they went
    cpu_only,    // every layer on the CPU: none were wanted, or the server found no GPU
};

// Reads the lines in order; a later line overwrites what an earlier one set.
//  - "offloaded N/M": M (the first token after the "/", above 0) is the
//    layer total and N the GPU layers (0 when N does not read as a number);
//  - "n_layer ... = K": K is the layer total when no "offloaded" line gave one;
//  - the three buffer labels: the first token after "=" read as a decimal
//    number, cut to whole MiB; a line with the label and no number makes
//    the value absent again;
//  - "flash_attn" with "= enabled" or "enabling" sets flash_attn;
//  - the first "CUDA0 (" up to its ")" names the device;
//  - "no usable GPU found" sets no_usable_gpu.
// Numbers are an optional "+" and decimal digits that fit 32 bits.
OffloadReport parse_offload_log(const std::vector<std::string>& lines);

// G = gpu_layers, T = total_layers. With no GPU layers wanted and none
// reported on the GPU: cpu_only. With both counts and T above 0: full when
// G >= T, else by the share G/T: mostly from 0.8, half from 0.55, else low.
// Otherwise cpu_only when the server found no GPU, else unreported.
OffloadClass classify_offload(const OffloadReport& report, GpuRequest request = GpuRequest::wanted);

// None for a full placement; otherwise the explanation the user sees, with
// the layer counts and the share in percent for a partial placement.
std::optional<std::string> offload_summary(const OffloadReport& report,
                                           GpuRequest request = GpuRequest::wanted);

}  // namespace kelno::engine
