// vl-x-animator: keeps an X display busy for the capture benchmark. A window covering the
// screen shows bars that move every frame over a still backdrop, and its bottom quarter is a
// mosaic of 8 x 8 tiles that change colour every frame, so a capture of it costs an encoder
// about what real moving content does. Runs until killed.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int fps = 30;
constexpr int tile = 8;

void fill(xcb_connection_t* c, xcb_drawable_t window, xcb_gcontext_t gc, uint32_t colour, xcb_rectangle_t rect)
{
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
}

} // namespace

int main()
{
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "vl-x-animator: no X display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;

    xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);

    // The mosaic goes up as images in bands, each within the server's request limit.
    const uint16_t mosaic_top = uint16_t(h - h / 4);
    const size_t max_bytes = size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
    const uint16_t band_rows = uint16_t(std::clamp<size_t>(max_bytes / (size_t(w) * 4), 1, h / 4 ? h / 4 : 1));
    std::vector<uint32_t> band(size_t(w) * band_rows);
    uint64_t seed = 0x2545F4914F6CDD1Dull;

    auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 0;; ++n) {
        // The backdrop and four bars sliding at different speeds.
        fill(c, window, gc, 0x203040, {0, 0, w, mosaic_top});
        for (int bar = 0; bar < 4; ++bar) {
            int16_t x = int16_t((n * uint64_t(6 + 5 * bar)) % w);
            uint32_t colour = uint32_t(0x406080 + 0x301020 * bar + n * 0x030201) & 0xFFFFFF;
            fill(c, window, gc, colour, {x, int16_t(mosaic_top / 4 * bar), uint16_t(w / 6), uint16_t(mosaic_top / 5)});
        }
        for (uint16_t top = mosaic_top; top < h; top += band_rows) {
            const uint16_t rows = std::min<uint16_t>(band_rows, uint16_t(h - top));
            for (uint16_t y = 0; y < rows; y += tile) {
                for (uint16_t x = 0; x < w; x += tile) {
                    seed ^= seed << 13;
                    seed ^= seed >> 7;
                    seed ^= seed << 17;
                    const uint32_t colour = uint32_t(seed) & 0xFFFFFF;
                    for (uint16_t dy = y; dy < std::min<uint16_t>(uint16_t(y + tile), rows); ++dy)
                        std::fill_n(band.begin() + ptrdiff_t(size_t(dy) * w + x), std::min<int>(tile, w - x), colour);
                }
            }
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, rows, 0, int16_t(top), 0, screen->root_depth,
                          uint32_t(size_t(w) * rows * 4), reinterpret_cast<const uint8_t*>(band.data()));
        }
        // A round trip, so the frame is drawn before the next one is due.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c))
            return 1;
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t((n + 1) * 1'000'000'000 / fps)));
    }
}
