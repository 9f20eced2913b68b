// Sections: frames and rectangles · fills and the slate · pixel primitives · main canvas ·
// portrait canvas.
#include "media/compositor.hpp"

#include "base/text.hpp"
#include "media/compositor_helpers.hpp"
#include "media/compositor_kernels.hpp"
#include "media/image_cache.hpp"
#include "media/pixel_math.hpp"
#include "media/text_overlay.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace vl::media {

using core::SourceItem;
using core::SourceKind;

namespace {

// ------------------------------------------------------------------- frames and rectangles

struct FrameView {
    // Borrowed from the slot's frame buffer, so a view must not outlive that buffer or be kept
    // from one composed frame to the next.
    std::span<const uint8_t> pixels;
    uint64_t width = 0;
    uint64_t height = 0;
    bool usable = false;   // present, sized, with a buffer
    bool complete = false; // usable and the buffer holds every pixel it claims
};

// Serves both slot types because it reads only frame, width and height. A null slot, a missing or
// empty buffer or a zero side gives the default view, with both flags false.
template <typename Slot>
FrameView view_of(const Slot* slot)
{
    FrameView view;
    if (!slot || !slot->frame || slot->frame->empty() || slot->width == 0 || slot->height == 0)
        return view;
    view.pixels = *slot->frame;
    view.width = slot->width;
    view.height = slot->height;
    view.usable = true;
    // Dividing the buffer size avoids multiplying claimed dimensions that could overflow; width is
    // non-zero by now. For 1920x1080, 8,294,400 bytes / 4 / 1920 gives 1080 rows, while a buffer
    // one byte short gives 1079 and is not complete.
    view.complete = view.pixels.size() / 4 / view.width >= view.height;
    return view;
}

// Clamps keep NaN, which later converts to 0.
float clamp_keep_nan(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Turns a source's fractional placement into pixels that stay inside the canvas. On a 1920-wide
// canvas, x 0.5 and w 0.75 give column 960 and a wanted width of 1440, cut to the 960 columns that
// remain.
PixelRect main_rect(const SourceItem& source, uint32_t canvas_width, uint32_t canvas_height)
{
    const float x = clamp_keep_nan(source.x, 0.0f, 1.0f);
    const float y = clamp_keep_nan(source.y, 0.0f, 1.0f);
    const float w = clamp_keep_nan(source.w, 0.05f, 1.0f);
    const float h = clamp_keep_nan(source.h, 0.05f, 1.0f);
    const uint64_t W = canvas_width, H = canvas_height;
    const auto fw = static_cast<float>(canvas_width), fh = static_cast<float>(canvas_height);
    PixelRect r;
    // The origin stops at the last column and row, so the subtractions below cannot wrap and a
    // non-empty canvas leaves room for at least one pixel. The saturating subtraction covers a
    // canvas of size zero.
    r.x = std::min(saturate_u64(round_half_away(x * fw)), saturating_sub(W, 1));
    r.y = std::min(saturate_u64(round_half_away(y * fh)), saturating_sub(H, 1));
    r.width = std::min(saturate_u64(round_half_away(w * fw)), W - r.x);
    r.height = std::min(saturate_u64(round_half_away(h * fh)), H - r.y);
    return r;
}

// Works on the raw fractions, so it is only a first filter: w = 0.999 passes, yet on 1920 columns
// it rounds to 1918. compose_scene therefore compares the pixel rectangle as well. NaN fails the
// test.
bool is_full_frame(const SourceItem& s)
{
    return s.x <= 0.001f && s.y <= 0.001f && s.w >= 0.999f && s.h >= 0.999f;
}

// Text made only of white space falls back to the source's name; other text is returned untrimmed.
// The view points into the source's own strings and is valid only as long as they are.
std::string_view overlay_text(const SourceItem& source)
{
    return trim_unicode_whitespace(source.text).empty() ? std::string_view(source.name) : std::string_view(source.text);
}

// The 255 goes only into bytes that resize adds. A canvas that keeps its size still holds the
// previous picture, so each composer has to repaint it or know that a layer covers it. The cast
// makes the product size_t instead of 32-bit.
void resize_canvas(std::vector<uint8_t>& canvas, uint32_t width, uint32_t height)
{
    canvas.resize(static_cast<size_t>(width) * height * 4, 255);
}

// --------------------------------------------------------------------- fills and the slate

constexpr std::array<Rgb, 4> kSlatePalette{{{226, 169, 40}, {110, 154, 126}, {184, 80, 46}, {92, 127, 166}}};

void put(uint8_t* px, Rgb c)
{
    px[0] = c.r;
    px[1] = c.g;
    px[2] = c.b;
    px[3] = 255;
}

// Paints the first row pixel by pixel and copies it down. The canvas must already hold width x
// height x 4 bytes, since nothing here checks its size.
void fill_dark(std::vector<uint8_t>& canvas, uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0)
        return;
    uint8_t* out = canvas.data();
    for (uint64_t x = 0; x < width; ++x)
        put(out + x * 4, kDarkBackground);
    for (uint64_t y = 1; y < height; ++y)
        std::memcpy(out + y * width * 4, out, width * 4);
}

// Repaints the whole canvas: dark background, a four-colour band at the top and a four-colour bar
// in the middle. On 1920x1080 the band takes rows 0 to 53 and the bar rows 453 to 625, columns 576
// to 1343. `out` must hold W x H x 4 bytes.
void paint_idle_slate(uint8_t* out, uint64_t W, uint64_t H)
{
    if (W == 0 || H == 0)
        return;
    // One scratch row serves all three parts in turn; each part overwrites the columns it needs
    // and then copies them to its rows.
    std::vector<uint8_t> row(W * 4);
    for (uint64_t x = 0; x < W; ++x)
        put(row.data() + x * 4, kDarkBackground);
    for (uint64_t y = 0; y < H; ++y)
        std::memcpy(out + y * W * 4, row.data(), W * 4);

    // Top band, limited to the canvas so tiny canvases are not written past their end.
    const uint64_t band = std::min<uint64_t>(std::max<uint64_t>(H / 20, 8), H);
    for (uint64_t x = 0; x < W; ++x)
        put(row.data() + x * 4, kSlatePalette[std::min<uint64_t>(4 * x / W, 3)]);
    for (uint64_t y = 0; y < band; ++y)
        std::memcpy(out + y * W * 4, row.data(), W * 4);

    // The bar starts no higher than the band's lower edge. With H = 16 the band is 8 rows, so the
    // bar shrinks from rows 6 to 8 to row 8 alone; with H = 10 its end lies above its start and no
    // row is drawn.
    const uint64_t bar_top = std::max(H * 42 / 100, band), bar_end = H * 58 / 100;
    const uint64_t bar_left = W * 30 / 100, bar_right = W * 70 / 100;
    // At least 1, because W = 2 has a one-column bar but 40% of it rounds to 0, which would divide
    // by zero below.
    const uint64_t segment = std::max<uint64_t>(W * 40 / 100, 1);
    if (bar_right <= bar_left)
        return;
    // The cap at 3 matters because the three percentages round separately: W = 12 gives columns 3
    // to 7 but a segment of 4, so the fifth column would otherwise ask for colour 4.
    for (uint64_t x = bar_left; x < bar_right; ++x)
        put(row.data() + x * 4, kSlatePalette[std::min<uint64_t>(4 * (x - bar_left) / segment, 3)]);
    for (uint64_t y = bar_top; y < bar_end; ++y)
        std::memcpy(out + (y * W + bar_left) * 4, row.data() + bar_left * 4, (bar_right - bar_left) * 4);
}

// Rows of the canvas (its buffer is width x rows x 4 bytes).
uint64_t canvas_rows(std::span<uint8_t> canvas, uint64_t canvas_width)
{
    // Counts whole rows only; a trailing partial row is left out, and a zero width yields 0
    // instead of a division by zero.
    return canvas_width == 0 ? 0 : canvas.size() / 4 / canvas_width;
}

// Bilinear sampling of the source window onto the part of `target` that lies in the canvas.
void sample_window(std::span<const uint8_t> source, uint64_t source_width, PixelRect window,
                   std::span<uint8_t> canvas, uint64_t canvas_width, PixelRect target, bool blend)
{
    const uint64_t rows_in_canvas = canvas_rows(canvas, canvas_width);
    if (target.x >= canvas_width || target.y >= rows_in_canvas)
        return;
    const uint64_t columns = std::min(target.width, canvas_width - target.x);
    const uint64_t rows = std::min(target.height, rows_in_canvas - target.y);
    // Taps are computed for the full target and cut to the visible part afterwards, so a layer
    // that hangs over the right or bottom edge is cropped at its proper scale and not squeezed.
    // Both tap lists must live until the kernel returns, because the job only holds spans of them.
    const auto x_taps = kernels::axis_taps(window.x, window.width, target.width);
    const auto y_taps = kernels::axis_taps(window.y, window.height, target.height);
    kernels::BilinearJob job;
    job.source = source.data();
    job.source_width = source_width;
    job.source_stride = source_width * 4;
    job.columns = std::span(x_taps).first(columns);
    job.rows = std::span(y_taps).first(rows);
    job.target = canvas.data() + (target.y * canvas_width + target.x) * 4;
    job.target_stride = canvas_width * 4;
    job.blend = blend;
    kernels::bilinear(job);
}

// Copies from this size on are shared with the helpers.
constexpr uint64_t kBandBytes = uint64_t{2} << 20;

// The kernels receive bare pointers, so the drawing functions call this first and draw nothing
// from a buffer shorter than its claimed size.
bool holds_pixels(std::span<const uint8_t> source, uint64_t width, uint64_t height)
{
    return width != 0 && source.size() / 4 / width >= height;
}

} // namespace

// ------------------------------------------------------------------------- pixel primitives

std::vector<uint8_t> idle_slate(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    paint_idle_slate(out.data(), width, height);
    return out;
}

// Picks the cheapest way to draw: one block copy, a copy row by row, or bilinear sampling. Blended
// sources take the sampling path even at equal size, since a plain copy would ignore their alpha.
void blit_scaled(std::span<const uint8_t> source, uint64_t sw, uint64_t sh, std::span<uint8_t> canvas,
                 uint64_t canvas_width, PixelRect target, bool blend)
{
    if (sw == 0 || sh == 0 || target.width == 0 || target.height == 0 || !holds_pixels(source, sw, sh))
        return;
    if (!blend && sw == target.width && sh == target.height) {
        const uint64_t block = sw * sh * 4;
        // Rows are contiguous in both buffers only when the picture spans the full canvas width.
        // If the block would pass the end of the canvas, the row loop below copies the rows that
        // fit.
        if (target.x == 0 && sw == canvas_width && target.y * canvas_width * 4 + block <= canvas.size()) {
            uint8_t* to = canvas.data() + target.y * canvas_width * 4;
            // A 640x360 picture is 921,600 bytes and is copied here; 1280x720 is 3,686,400 bytes,
            // over the 2 MiB threshold, and is split.
            if (block < kBandBytes) {
                std::memcpy(to, source.data(), block);
                return;
            }
            // A whole frame: the helpers copy parts of it at the same time.
            constexpr int bands = 1 + kComposeHelpers;
            // Each band ends at the byte where the next begins and the last ends at `block`, so
            // integer rounding leaves neither gap nor overlap. The lambda captures locals by
            // reference, so every band has to finish before run_in_bands returns.
            run_in_bands(bands, [&](int band) {
                const uint64_t first = block * static_cast<uint64_t>(band) / bands;
                const uint64_t end = block * static_cast<uint64_t>(band + 1) / bands;
                std::memcpy(to + first, source.data() + first, end - first);
            });
            return;
        }
        const uint64_t row_bytes = sw * 4;
        // The bounds test looks at the end of the buffers, not of the canvas row, so the target
        // must end within the canvas width. main_rect ensures that for the screen layer.
        for (uint64_t r = 0; r < sh; ++r) {
            const uint64_t from = r * row_bytes;
            const uint64_t to = ((target.y + r) * canvas_width + target.x) * 4;
            if (from + row_bytes <= source.size() && to + row_bytes <= canvas.size())
                std::memcpy(canvas.data() + to, source.data() + from, row_bytes);
        }
        return;
    }
    sample_window(source, sw, {0, 0, sw, sh}, canvas, canvas_width, target, blend);
}

// Fills the target without distortion by sampling a centred window of the source that has the
// target's shape. A 1920x1080 source on a 1080x1920 target keeps 1080 x 0.5625 = 607.5, rounded to
// 608 columns, starting at column 656.
void blit_aspect_fill(std::span<const uint8_t> source, uint64_t sw, uint64_t sh, std::span<uint8_t> canvas,
                      uint64_t canvas_width, PixelRect target)
{
    // An empty source is a caller's mistake, reported only in builds with assertions; with NDEBUG
    // the test below simply draws nothing.
    assert(sw > 0 && sh > 0);
    if (sw == 0 || sh == 0 || target.width == 0 || target.height == 0 || !holds_pixels(source, sw, sh))
        return;
    const float source_aspect = static_cast<float>(sw) / static_cast<float>(sh);
    const float target_aspect = static_cast<float>(target.width) / static_cast<float>(target.height);
    PixelRect window{0, 0, sw, sh};
    if (source_aspect > target_aspect) {
        // The lower limit keeps the window from rounding to nothing for a very narrow target, and
        // the upper one keeps the centring subtraction from wrapping.
        window.width = std::clamp<uint64_t>(saturate_u64(round_half_away(static_cast<float>(sh) * target_aspect)), 1, sw);
        window.x = (sw - window.width) / 2;
    } else {
        window.height = std::clamp<uint64_t>(saturate_u64(round_half_away(static_cast<float>(sw) / target_aspect)), 1, sh);
        window.y = (sh - window.height) / 2;
    }
    sample_window(source, sw, window, canvas, canvas_width, target, false);
}

// Draws the outline inward from the rectangle's edge, `t` pixels thick, and clips it to the
// canvas. Only the three colour bytes change; alpha stays as it was.
void draw_border(std::span<uint8_t> canvas, uint64_t W, uint64_t H, PixelRect rect, uint64_t t)
{
    for (uint64_t r = 0; r < rect.height; ++r) {
        if (rect.y + r >= H)
            continue;
        // Written as a sum because rect.height - t would wrap for a rectangle lower than the
        // border is thick; such a rectangle is painted solid.
        const bool full_row = r < t || r + t >= rect.height;
        for (uint64_t c = 0; c < rect.width; ++c) {
            if (!full_row && c >= t && c + t < rect.width) {
                // The loop's increment still follows, hence the - 1. With width 10 and t = 2, c
                // goes from 2 to 7 and then to 8, the first column of the right edge.
                c = rect.width - t - 1; // jump to the right edge
                continue;
            }
            if (rect.x + c >= W)
                continue;
            const uint64_t at = ((rect.y + r) * W + rect.x + c) * 4;
            if (at + 4 > canvas.size())
                continue;
            canvas[at] = kAccentAmber.r;
            canvas[at + 1] = kAccentAmber.g;
            canvas[at + 2] = kAccentAmber.b;
        }
    }
}

void blend_bitmap(std::span<const uint8_t> bitmap, uint64_t bw, uint64_t bh, std::span<uint8_t> canvas,
                  uint64_t W, uint64_t H, uint64_t x, uint64_t y)
{
    // Clips at the right and bottom edges; an origin outside the canvas saturates to 0 and draws
    // nothing.
    const uint64_t rows = std::min(bh, saturating_sub(H, y));
    const uint64_t columns = std::min(bw, saturating_sub(W, x));
    // The order matters: a non-zero `columns` proves that W is non-zero before the last test
    // divides by it.
    if (rows == 0 || columns == 0 || !holds_pixels(bitmap, bw, bh) || canvas.size() / 4 / W < y + rows)
        return;
    for (uint64_t r = 0; r < rows; ++r)
        kernels::blend_pixels(bitmap.data() + r * bw * 4, canvas.data() + ((y + r) * W + x) * 4, columns);
}

// ------------------------------------------------------------------------------ main canvas

namespace {

// Fits the whole image inside the rectangle, centred and in proportion, and blends it so that
// lower layers show through. A 400x200 image in a 300x300 rectangle becomes 300x150, 75 rows down.
// The rectangle must not be empty; compose_scene skips those.
void draw_image(CompositorCaches& caches, const SourceItem& source, PixelRect rect, std::vector<uint8_t>& canvas,
                uint32_t W)
{
    const RgbaBitmap* image = load_cached_image(caches, source.image_path);
    if (!image || image->width == 0 || image->height == 0)
        return;
    const float image_aspect = static_cast<float>(image->width) / static_cast<float>(image->height);
    const float rect_aspect = static_cast<float>(rect.width) / static_cast<float>(rect.height);
    PixelRect fitted;
    if (image_aspect > rect_aspect) {
        fitted.width = rect.width;
        fitted.height = saturate_u64(round_half_away(static_cast<float>(rect.width) / image_aspect));
        // Rounding must not exceed the rectangle, or the centring subtraction would wrap; a very
        // flat image still gets one row.
        if (fitted.height >= rect.height)
            fitted.height = rect.height;
        if (fitted.height == 0)
            fitted.height = 1;
        fitted.x = rect.x;
        fitted.y = rect.y + (rect.height - fitted.height) / 2;
    } else {
        fitted.height = rect.height;
        fitted.width = saturate_u64(round_half_away(image_aspect * static_cast<float>(rect.height)));
        if (fitted.width >= rect.width)
            fitted.width = rect.width;
        if (fitted.width == 0)
            fitted.width = 1;
        fitted.x = rect.x + (rect.width - fitted.width) / 2;
        fitted.y = rect.y;
    }
    blit_scaled(image->pixels, image->width, image->height, canvas, W, fitted, true);
}

} // namespace

// Paints a background first and then the visible sources in list order, so later sources lie on
// top of earlier ones.
void compose_scene(uint32_t W, uint32_t H, const core::Scene& scene, const platform::CaptureFrameSlot* screen,
                   const platform::FrameSlot* camera, CompositorCaches& caches, std::vector<uint8_t>& canvas)
{
    resize_canvas(canvas, W, H);
    const FrameView screen_frame = view_of(screen);
    const FrameView camera_frame = view_of(camera);
    const auto& sources = scene.sources;

    // Depends on which sources are visible, not on whether frames have arrived: a visible camera
    // without a frame gets the dark background, not the slate.
    const bool needs_slate = std::none_of(sources.begin(), sources.end(), [](const SourceItem& s) {
        return s.visible && (s.kind == SourceKind::DisplayCapture || s.kind == SourceKind::Camera);
    });
    // Only the lowest visible layer can make the background fill unnecessary. Skipping the fill
    // wrongly would let the previous picture show through, as the canvas is reused.
    auto first = std::find_if(sources.begin(), sources.end(), [](const SourceItem& s) { return s.visible; });
    bool covered = false;
    if (first != sources.end() && is_full_frame(*first)) {
        const FrameView* frame = first->kind == SourceKind::DisplayCapture ? &screen_frame
            : first->kind == SourceKind::Camera                         ? &camera_frame
                                                                        : nullptr;
        // Counts only when that layer really paints every pixel: its rounded rectangle can
        // leave edge columns or rows, and a short buffer draws nothing.
        covered = frame && frame->complete && main_rect(*first, W, H) == PixelRect{0, 0, W, H};
    }
    if (needs_slate)
        paint_idle_slate(canvas.data(), W, H);
    else if (!covered)
        fill_dark(canvas, W, H);

    for (const SourceItem& source : sources) {
        if (!source.visible)
            continue;
        const PixelRect rect = main_rect(source, W, H);
        if (rect.width == 0 || rect.height == 0)
            continue;
        switch (source.kind) {
        case SourceKind::DisplayCapture:
            if (screen_frame.usable)
                blit_scaled(screen_frame.pixels, screen_frame.width, screen_frame.height, canvas, W, rect, false);
            break;
        case SourceKind::Camera:
            if (camera_frame.usable) {
                blit_aspect_fill(camera_frame.pixels, camera_frame.width, camera_frame.height, canvas, W, rect);
                // The border sets a reduced camera picture off from what lies beneath; one that
                // takes at least 96% of both sides goes without.
                if (source.w < 0.96f || source.h < 0.96f)
                    draw_border(canvas, W, H, rect, 2);
            }
            break;
        case SourceKind::Image:
            draw_image(caches, source, rect, canvas, W);
            break;
        case SourceKind::TextOverlay: {
            const RgbaBitmap& bar = render_text_overlay(caches, overlay_text(source), rect.width, rect.height, H);
            blend_bitmap(bar.pixels, bar.width, bar.height, canvas, W, H, rect.x, rect.y);
            break;
        }
        // These kinds draw nothing here. A scene that shows only them gets the slate, and one
        // lying lowest at full size does not suppress the dark fill.
        case SourceKind::WindowCapture:
        case SourceKind::WebOverlay:
            break;
        }
    }
}

// -------------------------------------------------------------------------- portrait canvas

void compose_secondary_canvas(uint32_t W, uint32_t H, const core::Scene& scene,
                              const platform::CaptureFrameSlot* screen, const platform::FrameSlot* camera,
                              CompositorCaches& caches, std::vector<uint8_t>& canvas)
{
    // The portrait layout is fixed: placement fractions are ignored for the screen, the camera and
    // text, and only images use them. The screen takes precedence as the full-canvas layer, then
    // the camera, then the slate.
    resize_canvas(canvas, W, H);
    const FrameView screen_frame = view_of(screen);
    const FrameView camera_frame = view_of(camera);
    const auto& sources = scene.sources;
    const bool has_display = scene.shows(SourceKind::DisplayCapture);
    const bool camera_shown = scene.shows(SourceKind::Camera);
    const PixelRect whole{0, 0, W, H};

    if (has_display) {
        // Without a whole screen frame nothing would paint the canvas: show the dark background.
        if (screen_frame.complete)
            blit_aspect_fill(screen_frame.pixels, screen_frame.width, screen_frame.height, canvas, W, whole);
        else
            fill_dark(canvas, W, H);
        if (camera_shown && camera_frame.usable) {
            // On 1080x1920 the inset is 496x460 at column 292, row 1267. It ends at row 1727,
            // above the text bar that starts at row 1747.
            const uint64_t kw = uint64_t{W} * 46 / 100, kh = uint64_t{H} * 24 / 100;
            const PixelRect inset{(W - kw) / 2, uint64_t{H} * 66 / 100, kw, kh};
            blit_aspect_fill(camera_frame.pixels, camera_frame.width, camera_frame.height, canvas, W, inset);
            draw_border(canvas, W, H, inset, 3);
        }
    } else if (camera_shown) {
        if (!camera_frame.complete) // a whole frame repaints every pixel anyway
            fill_dark(canvas, W, H);
        if (camera_frame.usable)
            blit_aspect_fill(camera_frame.pixels, camera_frame.width, camera_frame.height, canvas, W, whole);
    } else {
        paint_idle_slate(canvas.data(), W, H);
    }

    // Images and text come in a second pass, so they cover the screen and camera wherever they
    // stand in the list; among themselves they keep list order.
    for (const SourceItem& source : sources) {
        if (!source.visible)
            continue;
        if (source.kind == SourceKind::Image) {
            const RgbaBitmap* image = load_cached_image(caches, source.image_path);
            if (!image)
                continue;
            // The upper limits win on canvases too small for both (under 96 pixels).
            const uint64_t dw = std::min<uint64_t>(
                std::max<uint64_t>(saturate_u64(round_half_away(source.w * static_cast<float>(W))), 48), W / 2);
            // The height follows the image's proportions and ignores source.h. On 1080x1920 an
            // 800x600 image with w = 0.25 is 270 wide and 202 high. A tall image is limited to a
            // third of the canvas while its width stays, so it is then squashed.
            const uint64_t dh = std::min<uint64_t>(std::max<uint64_t>(dw * image->height / std::max<uint64_t>(image->width, 1), 32), H / 3);
            // The origin is pulled back until the whole image fits: x = 0.9 on 1080 columns asks
            // for 972, but a 270-wide image starts at 810. The size limits above keep both
            // subtractions from wrapping.
            const PixelRect rect{std::min(saturate_u64(round_half_away(source.x * static_cast<float>(W))), W - dw),
                                 std::min(saturate_u64(round_half_away(source.y * static_cast<float>(H))), H - dh), dw, dh};
            blit_scaled(image->pixels, image->width, image->height, canvas, W, rect, true);
        } else if (source.kind == SourceKind::TextOverlay) {
            // On 1080x1920 the bar is 950x115 at column 65, row 1747. Several text sources share
            // this one place, so later ones are blended over earlier ones. Below 700 rows the
            // 42-row minimum applies, and blend_bitmap cuts whatever passes the bottom edge.
            const uint64_t bw = uint64_t{W} * 88 / 100;
            const uint64_t bh = std::max<uint64_t>(uint64_t{H} * 6 / 100, 42);
            const RgbaBitmap& bar = render_text_overlay(caches, overlay_text(source), bw, bh, H);
            blend_bitmap(bar.pixels, bar.width, bar.height, canvas, W, H, (W - bw) / 2, uint64_t{H} * 91 / 100);
        }
    }
}

} // namespace vl::media
