#pragma once
// The driver's synthetic picture: a pattern twice as wide as the frame, of which frame n shows
// a window moved by 4 n pixels, with fresh noise in the bottom quarter and a white frame at
// every whole second. Frame n depends on n alone, so a benchmark can render again the picture
// the engine was given and compare a recording against it. Its top-left corner carries n as a
// code that survives any bitrate: 16 cells of 32 x 16 pixels, the first white and the last
// black, between them bit 13 down to bit 0 of n (white = 1). A white frame has no code.

#include <cstdint>
#include <vector>

namespace vl::golive {

class SyntheticPicture {
public:
    static constexpr uint32_t code_cells = 16, code_cell_width = 32, code_height = 16;

    SyntheticPicture(uint32_t width, uint32_t height, uint32_t fps);

    // Frame n as RGBA rows, width * 4 bytes each, alpha 255.
    std::vector<uint8_t> frame(uint64_t n) const;
    // The same into `out`, width * height * 4 bytes, every one of them written.
    void render(uint64_t n, uint8_t* out) const;

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    uint32_t width_, height_, fps_;
    std::vector<uint8_t> pattern_;
};

} // namespace vl::golive
