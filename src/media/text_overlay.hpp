#pragma once
// Text bars for text sources: a dark translucent bar with an amber stripe at its left edge and
// the text laid out over it in Archivo Bold, rendered once and kept in CompositorCaches.

#include "media/compositor_caches.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::media {

// One glyph outline in font units, y pointing up, as the font stores it.
struct GlyphOutline {
    struct Point {
        float x;
        float y;
    };
    enum class Verb : uint8_t { Move, Line, Quad, Cubic };
    std::vector<Verb> verbs;
    std::vector<Point> points; // 1 for Move and Line, 2 for Quad, 3 for Cubic
    int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0; // bounding box of the outline's points
};

// A parsed TrueType font. Its calls are serialised: the parser keeps per-face glyph state.
class OverlayFont {
public:
    // Nothing when the bytes do not parse as a font (face 0). The bytes must outlive the font.
    static std::unique_ptr<OverlayFont> parse(std::span<const uint8_t> bytes);
    ~OverlayFont();
    OverlayFont(const OverlayFont&) = delete;
    OverlayFont& operator=(const OverlayFont&) = delete;

    // In font units.
    int32_t ascender() const { return ascender_; }
    int32_t descender() const { return descender_; }
    int32_t line_gap() const { return line_gap_; }

    // Glyph 0 when the font has none for `c`.
    uint32_t glyph_index(char32_t c) const;
    // Horizontal advance in font units, 0 when the font gives none.
    int32_t advance(uint32_t glyph) const;
    // Kerning from the font's kern table only, in font units; 0 without one.
    int32_t kerning(uint32_t left, uint32_t right) const;
    // Nothing when the glyph has no outline (a space, say).
    std::optional<GlyphOutline> outline(uint32_t glyph) const;

    struct Impl;

private:
    explicit OverlayFont(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
    int32_t ascender_ = 0, descender_ = 0, line_gap_ = 0;
};

// The embedded Archivo Bold, parsed at the first call; nothing when it does not parse.
const OverlayFont* overlay_font();

// Advance width of `text` in pixels at `size` with the overlay font (0 without a font).
float measure_text(float size, std::string_view text);
float measure_text(const OverlayFont& font, float size, std::string_view text);

// Greedy word wrap to `max_width` pixels: paragraphs at "\n", words at runs of white space,
// words wider than the line broken between characters.
using TextMeasure = std::function<float(float size, std::string_view text)>;
std::vector<std::string> wrap_text_lines(float size, std::string_view text, float max_width);
std::vector<std::string> wrap_text_lines(float size, std::string_view text, float max_width,
                                         const TextMeasure& measure);

// Whole-pixel geometry of a bar of w x h pixels on a canvas of `canvas_height` rows.
struct TextBarGeometry {
    uint64_t stripe = 0;       // accent stripe width
    uint64_t left = 0;         // text box left edge
    uint64_t right_margin = 0;
    uint64_t box_width = 0;
    uint64_t vertical_margin = 0;
    uint64_t box_height = 0;
    float start_size = 0.0f;   // font size in pixels before shrinking
    bool has_text_box = false; // false when the box is too small for any text
};
TextBarGeometry text_bar_geometry(uint64_t width, uint64_t height, uint32_t canvas_height);

// The text's fitted layout inside the bar: size after shrinking and the lines that are drawn.
struct TextBarLayout {
    float size = 0.0f;
    float scale = 0.0f; // pixels per font unit
    float ascent = 0.0f;
    float line_height = 0.0f;
    float top = 0.0f;               // top of the text block
    std::vector<std::string> lines; // only those drawn
};
TextBarLayout layout_text_bar(const OverlayFont& font, const TextBarGeometry& geometry, uint64_t height,
                              std::string_view text);

// The cached bar of `width` x `height` pixels for `text` on a canvas of `canvas_height` rows,
// rendering it on first use. Valid until `caches` next changes.
const RgbaBitmap& render_text_overlay(CompositorCaches& caches, std::string_view text, uint64_t width,
                                      uint64_t height, uint32_t canvas_height);

} // namespace vl::media
