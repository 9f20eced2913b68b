#pragma once
// Folder creation for the user's private files (settings, keys).

#include "base/error.hpp"

#include <filesystem>

namespace vl::platform {

// Creates `folder` and every missing folder above it, each new one with mode 0700; folders that
// already exist are left as they are. A part that exists but is not a folder fails with ENOTDIR.
Status make_private_folders(const std::filesystem::path& folder);

} // namespace vl::platform
