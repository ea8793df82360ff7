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
#include <vector>

#include "foundation/result.hpp"

namespace kelno::engine {

// The CUDA runtime libraries a complete tool root holds in "cudart".
inline constexpr std::string_view kCudaLibraries[] = {"libcudart.so.13", "libcublas.so.13",
                                                      "libcublasLt.so.13"};

// The folders that may be the tool root, in the order they are tried, below
// the program's folder D: D/llama, D/bin, P/data/bin, P/bin (P the parent of
// D), then for the next four ancestors A (the grandparent of D first)
// A/data/bin and A/bin; a folder without a parent ends the climb. An empty
// `program_dir` gives no candidates. Nothing is looked at on the disk.
std::vector<std::filesystem::path> default_llama_dir_candidates(const std::filesystem::path& program_dir);

// The same below the running program's folder.
std::vector<std::filesystem::path> default_llama_dir_candidates();

// KELNO_BIN_DIR when it holds a value: set, valid UTF-8 and not empty (an
// empty value would name the working folder, so it counts as unset).
std::optional<std::filesystem::path> bin_dir_override();

// Whether all three CUDA runtime libraries are in `root`/cudart as regular
// files (links to regular files count).
bool cuda_libraries_present(const std::filesystem::path& root);

// The tool root: `override_dir` when given, unexamined. Otherwise the first
// complete root among default_llama_dir_candidates(`program_dir`), else the
// first one holding llama/llama-server, else the first candidate; empty when
// there are no candidates.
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
