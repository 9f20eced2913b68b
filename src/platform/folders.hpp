#pragma once
// The user's known folders and the creation of private folders (settings, keys).
//
// One rule for every environment variable read here, the XDG base directory rule: a value
// that is unset, empty or relative is ignored, so the next source is used.

#include "base/error.hpp"

#include <filesystem>
#include <optional>

namespace vl::platform {

// $HOME.
std::optional<std::filesystem::path> home_folder();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_VIDEOS_DIR, else the XDG_VIDEOS_DIR line of config_home()/user-dirs.dirs ("$HOME/…" or
// absolute), else ~/Videos. Whether the folder exists is not checked.
std::optional<std::filesystem::path> videos_folder();

// Creates `folder` and every missing folder above it, each new one with mode 0700; folders that
// already exist are left as they are. A part that exists but is not a folder fails with ENOTDIR.
Status make_private_folders(const std::filesystem::path& folder);

} // namespace vl::platform
