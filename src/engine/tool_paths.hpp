#pragma once
// Where the llama.cpp executables and the model files are found.
//
// A tool root is a folder holding "llama" with the executables
// ("llama-server" and its siblings) and, for CUDA builds, "cudart" with the
// CUDA 13 runtime (libcudart.so.13, libcublas.so.13, libcublasLt.so.13). It
// is complete when all three are there as regular files. KELNO_BIN_DIR names
// the tool root outright, KELNO_MODELS_DIR the models folder. Nothing is
// cached: every call looks at the environment and the disk again.
//
// Only folders derived from the program's own location are searched; the
// current working folder never is, so starting the program from a folder
// someone else filled cannot make it run their executables.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace kelno::engine {

// The CUDA runtime libraries a complete tool root holds in "cudart".
inline constexpr std::string_view kCudaLibraries[] = {"libcudart.so.13", "libcublas.so.13",
                                                      "libcublasLt.so.13"};

// The tool root: `override_dir` when given, unexamined. Otherwise the first
// complete root among the candidates below `program_dir`, else the first one
// holding llama/llama-server, else `program_dir`/llama. The candidates:
// D/llama, D/bin, P/data/bin, P/bin (P the parent of D), then for the next
// four ancestors A (the grandparent of D first) A/data/bin and A/bin. An
// empty `program_dir` gives no candidates and an empty result.
std::filesystem::path find_llama_dir(const std::optional<std::filesystem::path>& override_dir,
                                     const std::filesystem::path& program_dir);

// The same below the running program's folder.
std::filesystem::path find_llama_dir(const std::optional<std::filesystem::path>& override_dir);

// The folder of the running program's executable; empty when unknown.
std::filesystem::path program_dir();

// <tool root>/llama/<name> when it exists; otherwise
// "нет файла движка <name>.\n  искали: <path>\n  положи его через знакомство".
// The root comes from KELNO_BIN_DIR when it holds a value, else the search.
// `name` must be a bare file name.
Result<std::filesystem::path> llama_tool_path(std::string_view name);

// KELNO_MODELS_DIR when it holds a value (whether or not the folder exists),
// else <data root>/models.
std::filesystem::path models_dir();

// <models folder>/<name> when it exists; otherwise
// "нет модели <name>.\n  папка моделей: <folder>". `name` must be a bare
// file name.
Result<std::filesystem::path> model_file_path(std::string_view name);

// The LD_LIBRARY_PATH for a child that must find the libraries in `dir`
// first: `dir`, ":" and the current value, or `dir` alone when there is none.
std::string library_path_with(const std::filesystem::path& dir);

// Whether `name` names a file directly inside a folder: not empty, no "/",
// no NUL, not "." or "..".
bool is_bare_file_name(std::string_view name);

}  // namespace kelno::engine
