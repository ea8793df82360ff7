#pragma once
// Downloading the pinned CUDA build of llama.cpp and the CUDA runtime
// libraries into the tools folder (engine_download_cuda).
//
// Two archives of the release b11583, always both and in this order: the
// server build into <tools folder>/llama and the CUDA runtime libraries into
// <tools folder>/cudart, each unpacked flat (every file under its own name,
// the archive's folders dropped). Each archive is downloaded into a part
// file in the temporary folder, "kelno-<asset>.part", that a later run
// resumes with a Range request; it is opened only as this user's own
// regular file, never through a link. Nothing is unpacked before the part
// file's SHA-256 equals the digest the release publishes for that asset; a
// missing or different digest refuses the archive and deletes its part file.
//
// Progress goes out as "engine://progress" with Russian keys: {"state":
// "Ищем", "активы"}, {"state": "Качаем", "файл", "скачано", "всего",
// "мегабайт_в_секунду"}, {"state": "Распаковка", "файл", "куда"},
// {"state": "Готово", "в_какую_папку"}.
//
// Threads: a run is one task of the signed-in account on its caller's
// thread; it reads the model server's state once, at the start, under that
// state's lock, and takes no lock of its own. Two runs at once would share
// the part files; nothing coordinates them.

#include <span>
#include <string_view>

#include "core/command.hpp"
#include "core/session_store.hpp"
#include "engine/runtime_install.hpp"

namespace kelno {
class AppContext;
}  // namespace kelno

namespace kelno::engine {

// The pinned release and its two Linux archives.
inline constexpr std::string_view kCudaRelease = "b11583";
inline constexpr std::string_view kCudaServerAsset = "llama-b11583-bin-ubuntu-cuda-13.4-x64.tar.gz";
inline constexpr std::string_view kCudaRuntimeAsset = "cudart-llama-bin-ubuntu-cuda-13.4-x64.tar.gz";

// The release's page, named when an asset is missing.
inline constexpr std::string_view kReleasePages = "https://github.com";

// The run for the signed-in account `account`; answers the engine status
// afterwards (engine_status_json) or the first failing step's text.
CommandResult download_cuda_engine(AppContext& app, const AccountHandle& account,
                                   const ReleaseAccess& access);

std::span<const NamedEntry> cuda_download_command_entries();

}  // namespace kelno::engine
