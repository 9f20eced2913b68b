#pragma once
// The studio's shell helpers: the folder and image pickers and opening a folder.

#include <filesystem>
#include <optional>

namespace vl::platform {

// A modal folder dialog "Elegir carpeta para grabaciones MP4"; nothing on cancel or failure.
std::optional<std::filesystem::path> pick_recordings_folder();
// A modal open dialog for existing PNG and JPG files; nothing on cancel or failure.
std::optional<std::filesystem::path> pick_image_file();
// Opens the folder (the file's folder for an existing file), creating it with its parents when
// missing; never fails. A missing "Grabaciones.2024" is a folder to make, not a file.
void open_folder(const std::filesystem::path& path);
// Opens the folder as it stands and creates nothing: the folder of a saved recording, which may
// be gone with the file since.
void open_existing_folder(const std::filesystem::path& folder);

} // namespace vl::platform
