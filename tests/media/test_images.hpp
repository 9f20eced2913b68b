/*
 * Each buffer here is tightly packed RGBA, so pixel (x, y) starts at byte (y * width + x) * 4. The
 * two makers size and fill buffers by that rule, pixel_at reads by it, and the writers take the
 * same layout.
 */
#pragma once
// Writing test pictures (PNG, JPEG, BMP), small RGBA helpers and scene layers for the media
// tests and benchmarks.

#include "core/config.hpp"

#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace vl::test {

void write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);
void write_jpeg(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);
void write_bmp(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

inline std::vector<uint8_t> random_rgba(std::mt19937& rng, uint64_t width, uint64_t height)
{
    std::vector<uint8_t> out(width * height * 4);
    // The distribution draws int because the standard does not allow uint8_t as its result type;
    // each draw advances the caller's generator, so a second picture differs from the first.
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : out)
        b = static_cast<uint8_t>(byte(rng));
    return out;
}

inline std::vector<uint8_t> solid_rgba(uint64_t width, uint64_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    std::vector<uint8_t> out(width * height * 4);
    for (uint64_t i = 0; i < width * height; ++i) {
        out[i * 4] = r;
        out[i * 4 + 1] = g;
        out[i * 4 + 2] = b;
        out[i * 4 + 3] = a;
    }
    return out;
}

struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// A source of `kind` over the canvas fractions x, y, w, h.
inline core::SourceItem layer(core::SourceKind kind, float x, float y, float w, float h)
{
    core::SourceItem s;
    s.kind = kind;
    s.x = x;
    s.y = y;
    s.w = w;
    s.h = h;
    return s;
}

inline Pixel pixel_at(const std::vector<uint8_t>& rgba, uint64_t width, uint64_t x, uint64_t y)
{
    // There is no bounds check: x must be below width and y inside the buffer. At width 10, pixel
    // (3, 2) is number 23 and starts at byte 92.
    const uint8_t* p = rgba.data() + (y * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

} // namespace vl::test
