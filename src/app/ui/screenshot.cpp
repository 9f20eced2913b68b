/*
 * Reads an output path from the environment and saves the current GL back buffer there as a PNG,
 * reporting failure through the return value.
 */
#include "app/ui/screenshot.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vl::app::ui {

std::optional<std::filesystem::path> screenshot_request()
{
    const char* path = std::getenv("VL_STUDIO_SCREENSHOT");
    // A variable set to an empty text counts as unset.
    if (!path || !*path)
        return std::nullopt;
    return std::filesystem::path(path);
}

bool write_screenshot_png(const std::filesystem::path& path, int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<unsigned char> pixels(row * height);
    // Rows are packed without padding, so each takes exactly `row` bytes in the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // GL's rows run bottom-up.
    std::vector<unsigned char> flipped(pixels.size());
    // With a height of 3, output row 0 comes from GL row 2 and output row 2 from GL row 0.
    for (int y = 0; y < height; ++y)
        std::copy_n(&pixels[(height - 1 - y) * row], row, &flipped[y * row]);
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (!stbi_write_png(temporary.c_str(), width, height, 4, flipped.data(), static_cast<int>(row)))
        return false;
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

} // namespace vl::app::ui
