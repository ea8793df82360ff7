#pragma once
// Where the per-user folders live on this platform. The program keeps its data
// in one product folder under the user's application data folder; on Linux
// that is $APPDATA when it is set to an absolute path (tests set it to a
// temporary folder), otherwise the XDG data folder.

#include <filesystem>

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

}  // namespace kelno::platform
