#pragma once
// What the compositor remembers for one pipeline run: decoded images and rendered text bars.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vl::media {

// RGBA, 8 bits a channel, straight alpha, rows top-down and tightly packed.
struct RgbaBitmap {
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<uint8_t> pixels; // width * height * 4 bytes

    bool operator==(const RgbaBitmap&) const = default;
};

// (text exactly as passed, bar width, bar height, canvas height)
using TextBarKey = std::tuple<std::string, uint64_t, uint64_t, uint32_t>;

// Owned by the pipeline thread for one run; nothing else touches it.
struct CompositorCaches {
    // Trimmed path -> decoded image, or nothing when loading failed (a failure is remembered).
    std::map<std::string, std::optional<RgbaBitmap>, std::less<>> images;
    // At most 16 bars: the map is emptied before a 17th is stored.
    std::map<TextBarKey, RgbaBitmap> text_bars;
};

} // namespace vl::media
