#pragma once
// Where the per-user folders live on this platform. The program keeps its data
// in one product folder under the user's application data folder; on Linux
// that is $APPDATA when it is set to an absolute path (tests set it to a
// temporary folder), otherwise the XDG data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::platform {

// The folder under which the product folder "Kelno" lives: $APPDATA when it
// holds an absolute path, else $XDG_DATA_HOME when absolute, else
// $HOME/.local/share (the home folder from the password database when HOME is
// not usable). Always absolute: a relative root would scatter data into
// whatever folder the program happened to be started from.
std::filesystem::path app_data_base();

// The user's home folder: $HOME when absolute, else the password database's
// entry; empty when neither gives an absolute path.
std::filesystem::path home_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config; empty without a home folder.
std::filesystem::path config_base();

// The value of the environment variable when it holds an absolute path.
std::filesystem::path absolute_env(const char* name);

// One of the user's well-known folders, named by its Russian label.
struct KnownFolder {
    std::string label;
    std::filesystem::path path;
};

// The user's desktop, downloads, documents and pictures folders ("Рабочий
// стол", "Загрузки", "Документы", "Изображения"), in this order, each only when
// it exists as a directory. The folders are the XDG user directories of
// <config_base()>/user-dirs.dirs (XDG_DESKTOP_DIR, XDG_DOWNLOAD_DIR,
// XDG_DOCUMENTS_DIR, XDG_PICTURES_DIR: "$HOME/<relative>" or an absolute path,
// in double quotes); a folder the file does not name, or the whole file when
// it is missing, takes the XDG default $HOME/Desktop, $HOME/Downloads,
// $HOME/Documents, $HOME/Pictures. A folder set to the home folder itself is
// switched off and left out. Read anew on every call; no home folder gives
// none.
std::vector<KnownFolder> known_user_folders();

// One folder text the user typed, as a folder: white space trimmed from both
// ends, then double quotes removed from both ends; a text that equals a known
// folder's label without regard to case gives that folder; otherwise the text
// itself when it names an existing directory (relative to the working folder
// when relative). Anything else, an empty text included, gives none.
std::optional<std::filesystem::path> normalize_folder_paths(std::string_view text);

}  // namespace kelno::platform
