// Draws the studio's 256 × 256 brand image at build time: a dark rounded tile, the "V" mark in
// the text colour and the four brand stripes along its foot. Usage: make_brand_logo OUT.png

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int size = 256;

struct Colour {
    float r, g, b;
};

constexpr Colour dark {29, 29, 27};
constexpr Colour text {242, 239, 232};
constexpr Colour stripes[4] = {{226, 169, 40}, {110, 154, 126}, {184, 80, 46}, {92, 127, 166}};

// Coverage of a rounded square of radius r at pixel centre (x, y), anti-aliased over one pixel.
float tile_coverage(float x, float y, float inset, float radius)
{
    const float lo = inset + radius;
    const float hi = size - inset - radius;
    const float dx = std::max({lo - x, 0.0f, x - hi});
    const float dy = std::max({lo - y, 0.0f, y - hi});
    const float distance = std::sqrt(dx * dx + dy * dy) - radius;
    return std::clamp(0.5f - distance, 0.0f, 1.0f);
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by)
{
    const float vx = bx - ax;
    const float vy = by - ay;
    const float t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0f, 1.0f);
    const float dx = px - (ax + t * vx);
    const float dy = py - (ay + t * vy);
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_brand_logo OUT.png\n");
        return 2;
    }
    std::vector<uint8_t> pixels(size * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float cx = x + 0.5f;
            const float cy = y + 0.5f;
            Colour colour = dark;
            // The mark: a "V" of two strokes 22 px wide.
            const float stroke = std::min(segment_distance(cx, cy, 70, 52, 128, 176), segment_distance(cx, cy, 186, 52, 128, 176));
            const float mark = std::clamp(11.5f - stroke, 0.0f, 1.0f);
            colour = {dark.r + (text.r - dark.r) * mark, dark.g + (text.g - dark.g) * mark, dark.b + (text.b - dark.b) * mark};
            // The stripes along the foot of the tile.
            if (cy >= 200 && cy < 216 && cx >= 40 && cx < 216)
                colour = stripes[std::min(3, static_cast<int>((cx - 40) / 44))];
            const float alpha = tile_coverage(cx, cy, 8, 40);
            uint8_t* p = &pixels[(y * size + x) * 4];
            p[0] = static_cast<uint8_t>(std::lround(colour.r));
            p[1] = static_cast<uint8_t>(std::lround(colour.g));
            p[2] = static_cast<uint8_t>(std::lround(colour.b));
            p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
        }
    }
    return stbi_write_png(argv[1], size, size, 4, pixels.data(), size * 4) ? 0 : 1;
}
