#pragma once
// The scene compositor: draws a scene, layer by layer, into the caller's RGBA canvas from the
// newest screen and camera frames, cached images and text bars. Runs on the pipeline thread
// only; never fails, never waits.

#include "core/config.hpp"
#include "media/compositor_caches.hpp"
#include "platform/frame_slot.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vl::media {

// Whole pixels; the entry points only pass rectangles inside the canvas.
struct PixelRect {
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t width = 0;
    uint64_t height = 0;

    bool operator==(const PixelRect&) const = default;
};

// The main (16:9) canvas: every visible source at its own rectangle, first source at the
// bottom. `screen` and `camera` are copies of the latest-frame slots, or null when absent.
// The canvas is resized to width x height x 4 bytes (new bytes 255) and keeps what no step
// overwrites.
void compose_scene(uint32_t width, uint32_t height, const core::Scene& scene,
                   const platform::CaptureFrameSlot* screen, const platform::FrameSlot* camera,
                   CompositorCaches& caches, std::vector<uint8_t>& canvas);

// The portrait (9:16) canvas with its fixed layout: display or camera filling the canvas, the
// camera as a framed inset over the display, images within size limits, texts in one band.
void compose_secondary_canvas(uint32_t width, uint32_t height, const core::Scene& scene,
                              const platform::CaptureFrameSlot* screen, const platform::FrameSlot* camera,
                              CompositorCaches& caches, std::vector<uint8_t>& canvas);

// The placeholder picture shown when no video source is visible.
std::vector<uint8_t> idle_slate(uint32_t width, uint32_t height);

// Scales a source picture onto `target`: a plain copy when sizes match and not blending,
// otherwise 8-bit fixed-point bilinear sampling, opaque or blended by the source alpha.
void blit_scaled(std::span<const uint8_t> source, uint64_t source_width, uint64_t source_height,
                 std::span<uint8_t> canvas, uint64_t canvas_width, PixelRect target, bool blend);

// Fills `target` with the centre of the source, cropped to the target's aspect ratio; opaque.
// The source must not be empty.
void blit_aspect_fill(std::span<const uint8_t> source, uint64_t source_width, uint64_t source_height,
                      std::span<uint8_t> canvas, uint64_t canvas_width, PixelRect target);

// A frame in the accent colour along the inside of `rect`; the canvas alpha is kept.
void draw_border(std::span<uint8_t> canvas, uint64_t canvas_width, uint64_t canvas_height, PixelRect rect,
                 uint64_t thickness);

// Alpha-blends a straight-alpha bitmap with its top-left corner at (x, y), clipped to the canvas.
void blend_bitmap(std::span<const uint8_t> bitmap, uint64_t bitmap_width, uint64_t bitmap_height,
                  std::span<uint8_t> canvas, uint64_t canvas_width, uint64_t canvas_height, uint64_t x, uint64_t y);

} // namespace vl::media
