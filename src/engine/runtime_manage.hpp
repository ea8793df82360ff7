#pragma once
// Looking after the listed runtimes: re-examining them on disk, and opening
// a managed runtime's folder in the desktop's file manager once it is proven
// to lie inside the shared runtimes folder. Runtimes are never deleted from
// an account: their files are shared by every account of the machine.
//
// Nothing here changes the disk or the settings; every call works on the
// runtime list as it is built now (engine/runtimes.hpp).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtimes.hpp"
#include "foundation/result.hpp"

namespace kelno::engine {

// What a fresh look at one runtime found.
struct RuntimeCheck {
    std::string runtime_id;
    bool compatible = false;            // no errors, and the listed row is compatible
    std::vector<std::string> errors;    // what keeps the runtime from running
    std::vector<std::string> warnings;  // what it may survive
    std::vector<std::string> checked_files;

    bool operator==(const RuntimeCheck&) const = default;
};

// One result per row whose id is `id` (every row when none), in list order.
// A row's server program, when it names one, must be a file (links
// followed): "executable не найден: <path>" otherwise. The legacy row also
// reports "legacy llama-server не найден" when it is missing, and the warning
// "CUDA-библиотеки не установлены" once when a note of it names CUDA.
std::vector<RuntimeCheck> check_runtimes(std::span<const RuntimeEntry> rows,
                                         const std::optional<std::string>& id);

// The results as a JSON array, each {"runtimeId", "compatible", "errors",
// "warnings", "checkedFiles"} in this order; paths as text, invalid UTF-8
// replaced by U+FFFD.
std::string runtime_checks_json(std::span<const RuntimeCheck> checks);

// The answer of every runtime_delete of a signed-in user.
inline constexpr std::string_view kRuntimeDeleteRefused =
    "runtime-файлы общие для всех аккаунтов и не удаляются из профиля";

// The folder of the first row with `id`, once proven to lie inside `root`
// (the runtimes folder): both made canonical (links resolved), compared
// component by component; a root that cannot be made canonical is taken as
// it is. Errors: "runtime не найден: <id>", "legacy runtime нельзя удалить
// этим способом", "папка runtime недоступна: <cause>", "runtime находится вне
// защищённой папки". The folder is given as listed, not in canonical form.
Result<std::filesystem::path> revealable_runtime_folder(std::span<const RuntimeEntry> rows,
                                                        const std::string& id,
                                                        const std::filesystem::path& root);

// Opens the folder of the runtime `id` of `rows` with the desktop's opener
// (xdg-open), without waiting for it. Errors: revealable_runtime_folder's, or
// "не удалось открыть папку runtime: <cause>".
Status reveal_runtime(std::span<const RuntimeEntry> rows, const std::string& id);

}  // namespace kelno::engine
