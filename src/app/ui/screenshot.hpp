#pragma once
// The window's own picture for the tests under Xvfb: when VL_STUDIO_SCREENSHOT names a file,
// the runner writes the framebuffer of its tenth shown frame there as a PNG.

#include <filesystem>
#include <optional>

namespace vl::app::ui {

inline constexpr int screenshot_frame = 10;

std::optional<std::filesystem::path> screenshot_request();

// Reads the back buffer (glReadPixels), flips the rows and writes the PNG through a temporary
// file and a rename, so a reader never sees half a file.
bool write_screenshot_png(const std::filesystem::path& path, int width, int height);

} // namespace vl::app::ui
