/*
 * Draws numbered test frames of a moving picture, four bytes a pixel, each depending only on its
 * number, the size and the frame rate. The constructor builds a pattern once; render copies a
 * shifted part of it, fills the bottom quarter with noise and stamps the number on top as black
 * and white cells. frame wraps render with a buffer of the right size.
 */
#include "synthetic_picture.hpp"

#include <algorithm>
#include <cstring>

namespace vl::golive {

SyntheticPicture::SyntheticPicture(uint32_t width, uint32_t height, uint32_t fps)
    : width_(width), height_(height), fps_(std::max<uint32_t>(fps, 1)), pattern_(size_t(height) * width * 4 * 2)
{
    // A row holds the picture twice side by side, so a copy that starts anywhere in the first half
    // stays inside it.
    const size_t pattern_row = size_t(width_) * 8;
    for (uint32_t y = 0; y < height_; ++y) {
        for (uint32_t x = 0; x < width_ * 2; ++x) {
            uint8_t* p = pattern_.data() + size_t(y) * pattern_row + size_t(x) * 4;
            p[0] = static_cast<uint8_t>(x % width_ * 255 / std::max<uint32_t>(width_, 1));
            p[1] = static_cast<uint8_t>(y * 255 / std::max<uint32_t>(height_, 1));
            p[2] = (x / 32 + y / 32) % 2 ? 200 : 40;
            p[3] = 255;
        }
    }
}

std::vector<uint8_t> SyntheticPicture::frame(uint64_t n) const
{
    std::vector<uint8_t> pixels(size_t(height_) * width_ * 4);
    render(n, pixels.data());
    return pixels;
}

void SyntheticPicture::render(uint64_t n, uint8_t* pixels) const
{
    const size_t row_bytes = size_t(width_) * 4;
    // Width zero has to leave here, as the shift below takes a remainder by width_.
    if (width_ == 0 || n % fps_ == 0) { // a white frame at every whole second
        std::fill_n(pixels, size_t(height_) * row_bytes, uint8_t {255});
        return;
    }
    // Each frame seeds its own noise, so any frame can be made without the ones before it.
    uint64_t noise = (n + 1) * 0x9E3779B97F4A7C15ull;
    // The pattern moves 4 pixels a frame and wraps: at width 640, frame 161 starts at pixel 4.
    const size_t shift = size_t(n * 4 % width_) * 4;
    for (uint32_t y = 0; y < height_; ++y) {
        uint8_t* row = pixels + size_t(y) * row_bytes;
        if (y < height_ - height_ / 4) {
            std::memcpy(row, pattern_.data() + size_t(y) * row_bytes * 2 + shift, row_bytes);
            continue;
        }
        size_t i = 0;
        for (; i + 8 <= row_bytes; i += 8) {
            noise ^= noise << 13;
            noise ^= noise >> 7;
            noise ^= noise << 17;
            uint64_t v = noise | 0xFF000000FF000000ull; // alpha stays 255
            std::memcpy(row + i, &v, 8);
        }
        std::memcpy(row + i, pattern_.data() + size_t(y) * row_bytes * 2 + shift + i, row_bytes - i);
    }
    if (width_ >= code_cells * code_cell_width && height_ >= code_height) {
        for (uint32_t cell = 0; cell < code_cells; ++cell) {
            // The first cell is white and the last black; between them stand the low bits of n,
            // highest first. With 6 cells, 5 would be 0101.
            const bool white = cell == 0 || (cell + 1 < code_cells && (n >> (code_cells - 2 - cell) & 1));
            for (uint32_t y = 0; y < code_height; ++y) {
                uint8_t* p = pixels + size_t(y) * row_bytes + size_t(cell) * code_cell_width * 4;
                for (uint32_t x = 0; x < code_cell_width; ++x, p += 4)
                    p[0] = p[1] = p[2] = white ? 255 : 0;
            }
        }
    }
}

} // namespace vl::golive
