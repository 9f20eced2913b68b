#pragma once
// The studio's shell helpers: the folder and image pickers and opening a folder.

#include <filesystem>
#include <optional>

namespace vl::platform {

// A modal folder dialog "Elegir carpeta para grabaciones MP4"; nothing on cancel or failure.
std::optional<std::filesystem::path> pick_recordings_folder();
// A modal open dialog for existing PNG and JPG files; nothing on cancel or failure.
std::optional<std::filesystem::path> pick_image_file();
// Opens the folder (the file's folder for a file), creating it first; never fails. A path that
// does not exist and has an extension is a file gone since: its folder is opened, nothing is
// created.
void open_folder(const std::filesystem::path& path);

} // namespace vl::platform
