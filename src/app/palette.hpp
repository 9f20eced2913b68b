#pragma once
// The studio's colours, premultiplied RGBA as the painter blends them: a translucent light
// colour has components above its alpha and lightens what lies under it.

#include <cstdint>

namespace vl::app {

struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;
    bool operator==(const Rgba&) const = default;
};

// An unmultiplied colour in premultiplied form: round(component × alpha / 255).
constexpr Rgba premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    auto scale = [a](uint8_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
    return {scale(r), scale(g), scale(b), a};
}

namespace palette {
inline constexpr Rgba amber {226, 169, 40, 255};
inline constexpr Rgba amber_hover {237, 185, 72, 255};
inline constexpr Rgba green {110, 154, 126, 255};
inline constexpr Rgba light_green {141, 187, 155, 255};
inline constexpr Rgba red {184, 80, 46, 255};
inline constexpr Rgba red_hover {202, 94, 58, 255};
inline constexpr Rgba blue {92, 127, 166, 255};
inline constexpr Rgba text {242, 239, 232, 255};
inline constexpr Rgba light_text {218, 214, 204, 255};
inline constexpr Rgba muted_text {189, 184, 173, 255};
inline constexpr Rgba dark {29, 29, 27, 255};
inline constexpr Rgba card_fill {38, 38, 34, 255};
inline constexpr Rgba chip_fill {46, 46, 41, 255};
inline constexpr Rgba deep_fill {18, 18, 17, 255};
inline constexpr Rgba panel_fill {23, 23, 21, 255};
inline constexpr Rgba faint_outline {242, 239, 232, 30};
inline constexpr Rgba soft_outline {242, 239, 232, 56};
inline constexpr Rgba error_text {232, 131, 106, 255};

// The four brand stripes, left to right.
inline constexpr Rgba brand_stripes[4] = {amber, green, red, blue};
} // namespace palette

// One colour per kind of notice.
namespace notice_color {
inline constexpr Rgba success = palette::green;
inline constexpr Rgba warning = palette::amber;
inline constexpr Rgba error = palette::red;
inline constexpr Rgba information = palette::blue;
} // namespace notice_color

} // namespace vl::app
