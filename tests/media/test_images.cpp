/*
 * Writes packed RGBA buffers to image files through stb_image_write, whose function bodies are
 * compiled into this translation unit, and turns its zero return into a std::runtime_error that
 * carries the path.
 */
#include "media/test_images.hpp"

#include <stdexcept>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace vl::test {

void write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba)
{
    // The last argument is the row stride in bytes: rows have no padding, so 640 pixels span 2560.
    // The caller must supply width * height * 4 bytes, as no writer compares rgba.size() with the
    // dimensions.
    if (!stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4, rgba.data(),
                        static_cast<int>(width * 4)))
        throw std::runtime_error("write_png " + path.string());
}

void write_jpeg(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba)
{
    if (!stbi_write_jpg(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4, rgba.data(), 95))
        throw std::runtime_error("write_jpeg " + path.string());
}

void write_bmp(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba)
{
    if (!stbi_write_bmp(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4, rgba.data()))
        throw std::runtime_error("write_bmp " + path.string());
}

} // namespace vl::test
