// Sections: font (FreeType, unscaled outlines) · coverage rasteriser · measuring and wrapping ·
// bar geometry and layout · rendering and the bar cache.
#include "media/text_overlay.hpp"

#include "base/text.hpp"
#include "embedded/fonts.hpp"
#include "media/pixel_math.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>

namespace vl::media {

namespace {

// Turns a text into an RGBA bar with an accent stripe on the left, a translucent background and
// wrapped, anti-aliased lettering. A request looks in the caller's cache first; on a miss the
// bar's geometry is derived, the text is shrunk and wrapped to fit, and each glyph outline is
// rasterised and blended in. Font figures stay in unscaled font units until one scale factor turns
// them into pixels, so measuring and drawing agree. The embedded font is parsed once for the whole
// process and guards its glyph queries with a mutex, while the bar cache takes no lock here.
constexpr uint8_t kBarAlpha = 228;
constexpr Rgb kTextColour{242, 239, 232};
// Reaching this count empties the whole cache instead of evicting a single bar.
constexpr size_t kMaxTextBars = 16;

} // namespace

// ---------------------------------------------------------------------------------------- font

struct OverlayFont::Impl {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Impl()
    {
        // The face goes first, because FT_Done_FreeType also destroys the faces of its library and
        // a later FT_Done_Face would touch freed memory. The null tests cover a parse that failed
        // halfway.
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
};

OverlayFont::OverlayFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverlayFont::~OverlayFont() = default;

// Returns null when any step fails; the Impl destructor then releases whatever had been opened.
std::unique_ptr<OverlayFont> OverlayFont::parse(std::span<const uint8_t> bytes)
{
    auto impl = std::make_unique<Impl>();
    if (FT_Init_FreeType(&impl->library) != 0)
        return nullptr;
    // FreeType does not copy the buffer, so `bytes` must stay valid as long as the font lives.
    if (FT_New_Memory_Face(impl->library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &impl->face) != 0)
        return nullptr;
    // A bitmap-only face has no outlines to draw, so it is refused here.
    if (!FT_IS_SCALABLE(impl->face))
        return nullptr;
    std::unique_ptr<OverlayFont> font(new OverlayFont(std::move(impl)));
    const FT_Face face = font->impl_->face;
    // The parser already prefers the OS/2 typographic metrics when the font asks for them.
    font->ascender_ = face->ascender;
    font->descender_ = face->descender;
    // The face height is the distance between baselines, and the descender is normally negative.
    // With ascender 900, descender -200 and height 1200 the gap is 1200 - 1100 = 100 units.
    font->line_gap_ = face->height - (face->ascender - face->descender);
    return font;
}

// A character the font does not map gives index 0, the missing-glyph shape, so it still takes up
// width. The lock is needed because one FT_Face must not be used by two threads at once.
uint32_t OverlayFont::glyph_index(char32_t c) const
{
    std::lock_guard lock(mutex_);
    return FT_Get_Char_Index(impl_->face, c);
}

int32_t OverlayFont::advance(uint32_t glyph) const
{
    std::lock_guard lock(mutex_);
    FT_Fixed advance = 0;
    // With FT_LOAD_NO_SCALE the advance comes back in font units, not in 16.16 pixels, so callers
    // multiply by their own scale. A failed query counts as zero width.
    if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &advance) != 0)
        return 0;
    return static_cast<int32_t>(advance);
}

int32_t OverlayFont::kerning(uint32_t left, uint32_t right) const
{
    std::lock_guard lock(mutex_);
    if (!FT_HAS_KERNING(impl_->face)) // set only by a kern table
        return 0;
    FT_Vector delta{0, 0};
    if (FT_Get_Kerning(impl_->face, left, right, FT_KERNING_UNSCALED, &delta) != 0)
        return 0;
    return static_cast<int32_t>(delta.x);
}

// Copies the glyph's outline in font units. A glyph without points, such as a space, gives
// nullopt, and render_bar then draws nothing but still advances the pen.
std::optional<GlyphOutline> OverlayFont::outline(uint32_t glyph) const
{
    std::lock_guard lock(mutex_);
    FT_Face face = impl_->face;
    // The loaded glyph sits in the face's single slot and the next load overwrites it, so the lock
    // is held until the outline has been copied.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
        return std::nullopt;
    FT_Outline& source = face->glyph->outline;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || source.n_points <= 0 || source.n_contours <= 0)
        return std::nullopt;
    GlyphOutline out;
    FT_BBox box;
    // The control box encloses the control points too, so it may exceed the ink but contains every
    // curve. draw_glyph sizes its raster from it and relies on that.
    FT_Outline_Get_CBox(&source, &box);
    out.x_min = static_cast<int32_t>(box.xMin);
    out.y_min = static_cast<int32_t>(box.yMin);
    out.x_max = static_cast<int32_t>(box.xMax);
    out.y_max = static_cast<int32_t>(box.yMax);

    // Zeroed shift and delta leave the coordinates unchanged. The callbacks keep verbs and points
    // in step: Move and Line add one point, Quad two, Cubic three, and draw_glyph must consume the
    // same numbers. Returning nonzero would abort the decomposition.
    FT_Outline_Funcs funcs{};
    funcs.move_to = [](const FT_Vector* to, void* user) {
        auto* o = static_cast<GlyphOutline*>(user);
        o->verbs.push_back(GlyphOutline::Verb::Move);
        o->points.push_back({static_cast<float>(to->x), static_cast<float>(to->y)});
        return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* user) {
        auto* o = static_cast<GlyphOutline*>(user);
        o->verbs.push_back(GlyphOutline::Verb::Line);
        o->points.push_back({static_cast<float>(to->x), static_cast<float>(to->y)});
        return 0;
    };
    funcs.conic_to = [](const FT_Vector* control, const FT_Vector* to, void* user) {
        auto* o = static_cast<GlyphOutline*>(user);
        o->verbs.push_back(GlyphOutline::Verb::Quad);
        o->points.push_back({static_cast<float>(control->x), static_cast<float>(control->y)});
        o->points.push_back({static_cast<float>(to->x), static_cast<float>(to->y)});
        return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
        auto* o = static_cast<GlyphOutline*>(user);
        o->verbs.push_back(GlyphOutline::Verb::Cubic);
        o->points.push_back({static_cast<float>(c1->x), static_cast<float>(c1->y)});
        o->points.push_back({static_cast<float>(c2->x), static_cast<float>(c2->y)});
        o->points.push_back({static_cast<float>(to->x), static_cast<float>(to->y)});
        return 0;
    };
    if (FT_Outline_Decompose(&source, &funcs, &out) != 0)
        return std::nullopt;
    return out;
}

// Parsed on first use, with the static's thread-safe initialisation. A failure is kept as null for
// the life of the process and not retried, so callers must test the pointer.
const OverlayFont* overlay_font()
{
    static const std::unique_ptr<OverlayFont> font = OverlayFont::parse(embedded::archivo_bold_ttf());
    return font.get();
}

// --------------------------------------------------------------------------- coverage rasteriser

namespace {

// Signed-area accumulation over a w x h pixel box: each line segment adds the area it sweeps
// to the cells it crosses; a running sum along the rows then gives every pixel's coverage.
class CoverageRaster {
public:
    // The two spare cells take the spill of an edge at the right border of the last row. There
    // `ia` equals the width, and the writes reach index width * height + 1.
    CoverageRaster(uint64_t width, uint64_t height)
        : width_(width), height_(height), cells_(width * height + 2, 0.0f)
    {
    }

    void line(GlyphOutline::Point p0, GlyphOutline::Point p1)
    {
        p0 = clamp(p0);
        p1 = clamp(p1);
        // A horizontal segment sweeps no area and would make the slope below divide by zero.
        if (p0.y == p1.y)
            return;
        // After the swap the segment always runs downwards; `dir` keeps its original direction as
        // a sign, so the two sides of a shape cancel in the running sum.
        float dir = 1.0f;
        if (p0.y > p1.y) {
            std::swap(p0, p1);
            dir = -1.0f;
        }
        const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
        float x = p0.x;
        const uint64_t row_end = std::min<uint64_t>(height_, static_cast<uint64_t>(std::ceil(p1.y)));
        for (uint64_t y = static_cast<uint64_t>(p0.y); y < row_end; ++y) {
            const float fy = static_cast<float>(y);
            // The part of this row that the segment covers: from y 1.25 to 1.75, row 1 gets 0.5.
            const float dy = std::min(fy + 1.0f, p1.y) - std::max(fy, p0.y);
            const float x_next = x + dxdy * dy;
            const float d = dy * dir;
            const float xa = std::min(x, x_next);
            const float xb = std::max(x, x_next);
            const float xa_floor = std::floor(xa);
            const float xb_ceil = std::ceil(xb);
            const uint64_t ia = static_cast<uint64_t>(xa_floor);
            const uint64_t ib = static_cast<uint64_t>(xb_ceil);
            float* row = cells_.data() + y * width_;
            if (ib <= ia + 1) {
                // The segment stays within one column: split by its mean position.
                const float mid = 0.5f * (x + x_next) - xa_floor;
                // A downward vertical edge at x = 2.25 across a full row has d = 1 and mid = 0.25.
                // Column 2 gets 0.75 and column 3 gets 0.25, so the running sum reads 0.75 and
                // then 1 from there on.
                row[ia] += d - d * mid;
                row[ia + 1] += d * mid;
            } else {
                // `inv` is the share of the height gained per column crossed. The first and last
                // columns are cut into triangles, the ones between take the rest, and the shares
                // add up to d, which the running sum depends on. For xa = 0.5, xb = 2.5 and d = 1
                // the four cells get 0.0625, 0.4375, 0.4375 and 0.0625.
                const float inv = 1.0f / (xb - xa);
                const float fa = xa - xa_floor;
                const float area_first = 0.5f * inv * (1.0f - fa) * (1.0f - fa);
                const float fb = xb - xb_ceil + 1.0f;
                const float area_last = 0.5f * inv * fb * fb;
                row[ia] += d * area_first;
                if (ib == ia + 2) {
                    row[ia + 1] += d * (1.0f - area_first - area_last);
                } else {
                    const float second = inv * (1.5f - fa);
                    row[ia + 1] += d * (second - area_first);
                    for (uint64_t i = ia + 2; i + 1 < ib; ++i)
                        row[i] += d * inv;
                    const float before_last = second + static_cast<float>(ib - ia - 3) * inv;
                    row[ib - 1] += d * (1.0f - before_last - area_last);
                }
                row[ib] += d * area_last;
            }
            x = x_next;
        }
    }

    void quad(GlyphOutline::Point p0, GlyphOutline::Point p1, GlyphOutline::Point p2)
    {
        const float dx = p0.x - 2.0f * p1.x + p2.x;
        const float dy = p0.y - 2.0f * p1.y + p2.y;
        // Squared length of the curve's second difference, a measure of its bend; a nearly
        // straight curve becomes a single chord.
        const float deviation = dx * dx + dy * dy;
        if (deviation < 0.333f) {
            line(p0, p2);
            return;
        }
        // Enough segments that the chord error stays well below a pixel.
        const int steps = 1 + static_cast<int>(std::floor(std::sqrt(std::sqrt(3.0f * deviation))));
        GlyphOutline::Point from = p0;
        for (int i = 1; i < steps; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(steps);
            const float u = 1.0f - t;
            GlyphOutline::Point to{u * u * p0.x + 2.0f * u * t * p1.x + t * t * p2.x,
                                   u * u * p0.y + 2.0f * u * t * p1.y + t * t * p2.y};
            line(from, to);
            from = to;
        }
        // Ends on the exact end point, not a computed one, so that rounding opens no gap in the
        // contour.
        line(from, p2);
    }

    void cubic(GlyphOutline::Point p0, GlyphOutline::Point p1, GlyphOutline::Point p2, GlyphOutline::Point p3)
    {
        // The count is fixed whatever the curve's size. At the last step u is 0 and e is 1, so the
        // curve ends exactly on p3.
        constexpr int kSteps = 16;
        GlyphOutline::Point from = p0;
        for (int i = 1; i <= kSteps; ++i) {
            const float t = static_cast<float>(i) / kSteps;
            const float u = 1.0f - t;
            const float a = u * u * u, b = 3.0f * u * u * t, c = 3.0f * u * t * t, e = t * t * t;
            GlyphOutline::Point to{a * p0.x + b * p1.x + c * p2.x + e * p3.x,
                                   a * p0.y + b * p1.y + c * p2.y + e * p3.y};
            line(from, to);
            from = to;
        }
    }

    // Calls visit(column, row, coverage) for every pixel, coverage in [0, 1].
    template <typename Visit>
    void for_each_pixel(Visit&& visit) const
    {
        // The sum is not reset between rows. A closed contour's contributions to a row cancel out,
        // and what spills past the right border lands in the next row's first cells, where the sum
        // meets it next.
        float sum = 0.0f;
        for (uint64_t y = 0; y < height_; ++y) {
            for (uint64_t x = 0; x < width_; ++x) {
                sum += cells_[y * width_ + x];
                // The sign only tells the contour's direction, so it is dropped. The cap handles
                // overlapping contours of equal direction, which would add up to 2.
                visit(x, y, std::min(std::fabs(sum), 1.0f));
            }
        }
    }

private:
    GlyphOutline::Point clamp(GlyphOutline::Point p) const
    {
        // Points lie inside the box by construction; this only absorbs rounding.
        return {std::clamp(p.x, 0.0f, static_cast<float>(width_)), std::clamp(p.y, 0.0f, static_cast<float>(height_))};
    }

    uint64_t width_;
    uint64_t height_;
    // Holds signed changes of coverage from cell to cell, not coverage itself, until
    // for_each_pixel sums them.
    std::vector<float> cells_;
};

// Unicode scalar values of `text`; ill-formed UTF-8 reads as U+FFFD.
std::u32string scalars(std::string_view text) { return utf8_scalars(text); }

} // namespace

// ---------------------------------------------------------------------- measuring and wrapping

float measure_text(const OverlayFont& font, float size, std::string_view text)
{
    if (text.empty())
        return 0.0f;
    // `size` is the pixel height from ascender to descender. With 900 and -200, size 22 gives a
    // scale of 0.02, so 1000 units measure 20 pixels.
    const float scale = size / static_cast<float>(font.ascender() - font.descender());
    int64_t units = 0;
    std::optional<uint32_t> previous;
    for (char32_t c : scalars(text)) {
        const uint32_t glyph = font.glyph_index(c);
        if (previous)
            units += font.kerning(*previous, glyph);
        units += font.advance(glyph);
        previous = glyph;
    }
    return scale * static_cast<float>(units);
}

float measure_text(float size, std::string_view text)
{
    const OverlayFont* font = overlay_font();
    // Without a font every text measures zero.
    return font ? measure_text(*font, size, text) : 0.0f;
}

std::vector<std::string> wrap_text_lines(float size, std::string_view text, float max_width)
{
    return wrap_text_lines(size, text, max_width, [](float s, std::string_view t) { return measure_text(s, t); });
}

// Wraps each paragraph greedily at whitespace. Runs of whitespace shrink to one space and blank
// paragraphs leave no line, so "a\n\nb" gives two lines. Empty text gives none.
std::vector<std::string> wrap_text_lines(float size, std::string_view text, float max_width,
                                         const TextMeasure& measure)
{
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    auto fits = [&](std::string_view candidate) { return measure(size, candidate) <= max_width; };

    size_t start = 0;
    // `<=` admits the empty paragraph after a trailing newline; it adds no line and ends the loop
    // through the break below.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::u32string paragraph = scalars(text.substr(start, end - start));
        std::string line;
        size_t i = 0;
        while (i < paragraph.size()) {
            while (i < paragraph.size() && is_unicode_whitespace(paragraph[i]))
                ++i;
            if (i == paragraph.size())
                break;
            std::string word;
            while (i < paragraph.size() && !is_unicode_whitespace(paragraph[i]))
                append_utf8(word, paragraph[i++]);

            std::string candidate = line.empty() ? word : line + " " + word;
            if (fits(candidate)) {
                line = std::move(candidate);
                continue;
            }
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
            if (fits(word)) {
                line = std::move(word);
                continue;
            }
            // Too wide even alone: break between characters; a piece takes at least one.
            std::string piece;
            // With characters 10 wide and a limit of 25, "abcde" gives "ab" and "cd" as lines, and
            // "e" stays open so that the next word can join it. A character wider than the limit
            // still gets a line, which keeps the loop moving.
            for (char32_t c : scalars(word)) {
                std::string longer = piece;
                append_utf8(longer, c);
                if (!piece.empty() && !fits(longer)) {
                    lines.push_back(std::move(piece));
                    piece.clear();
                    append_utf8(piece, c);
                } else {
                    piece = std::move(longer);
                }
            }
            line = std::move(piece);
        }
        if (!line.empty())
            lines.push_back(std::move(line));
        if (end == text.size())
            break;
        start = end + 1;
    }
    // Text made only of whitespace comes back unchanged, so non-empty input yields at least one
    // line.
    if (lines.empty())
        lines.emplace_back(text);
    return lines;
}

// --------------------------------------------------------------------- bar geometry and layout

TextBarGeometry text_bar_geometry(uint64_t w, uint64_t h, uint32_t canvas_height)
{
    const uint64_t H = canvas_height;
    TextBarGeometry g;
    // For a 480 x 90 bar on a 1080-high canvas: the stripe is 7, left 7 + 13 = 20 and the right
    // margin 12, so the box is 448 wide. The vertical margin is 9, which leaves a box 72 high.
    g.stripe = std::min({std::max<uint64_t>(w / 60, 4), w, uint64_t{7}});
    g.left = g.stripe + std::min<uint64_t>(std::max<uint64_t>(H / 80, 10), 18);
    g.right_margin = std::min<uint64_t>(std::max<uint64_t>(H / 90, 8), 16);
    g.box_width = saturating_sub(saturating_sub(w, g.left), g.right_margin);
    // The cap of h / 3 leaves at least a third of the height between the two margins.
    g.vertical_margin = std::min({std::max<uint64_t>(h / 10, 4), h / 3, uint64_t{14}});
    g.box_height = saturating_sub(h, 2 * g.vertical_margin);
    // When this is false, render_bar paints only the background and stripe.
    g.has_text_box = g.box_height >= 10 && g.box_width >= 12;
    float size = 0.44f * static_cast<float>(h);
    // The limits follow the canvas, not the bar: 19.44 to 45.36 at 1080 lines. A 90-high bar
    // starts at 39.6, while a 30-high one is raised from 13.2 to 19.44. `highest` always exceeds
    // `lowest`, so the two tests cannot conflict.
    const float lowest = std::max(0.018f * static_cast<float>(canvas_height), 11.0f);
    const float highest = std::max(0.042f * static_cast<float>(canvas_height), 16.0f);
    if (size < lowest)
        size = lowest;
    if (size > highest)
        size = highest;
    g.start_size = size;
    return g;
}

namespace {

struct SizeMetrics {
    float scale, ascent, height, line_height;
};

SizeMetrics metrics_for(const OverlayFont& font, float size)
{
    SizeMetrics m;
    m.scale = size / static_cast<float>(font.ascender() - font.descender());
    m.ascent = static_cast<float>(font.ascender()) * m.scale;
    m.height = static_cast<float>(font.ascender() - font.descender()) * m.scale;
    // Lines sit at least 1.15 sizes apart, or further if the font asks for it. At size 22, scale
    // 0.02 and a gap of 100 units, 25.3 beats 22 + 2 = 24.
    m.line_height = std::max(1.15f * size, m.height + static_cast<float>(font.line_gap()) * m.scale);
    return m;
}

} // namespace

TextBarLayout layout_text_bar(const OverlayFont& font, const TextBarGeometry& geometry, uint64_t height,
                              std::string_view text)
{
    const std::string_view trimmed = trim_unicode_whitespace(text);
    const float box_width = static_cast<float>(geometry.box_width);
    const float box_height = static_cast<float>(geometry.box_height);
    auto measure = [&font](float s, std::string_view t) { return measure_text(font, s, t); };

    float size = geometry.start_size;
    SizeMetrics m = metrics_for(font, size);
    std::vector<std::string> lines = wrap_text_lines(size, trimmed, box_width, measure);
    // Shrinks by 16 percent at most four times, for example from 39.6 to about 19.7, and wraps
    // again each time because smaller text fits more words per line. The size test comes before
    // the max, so a start size of 11 is not raised to 12.
    for (int round = 0; round < 4; ++round) {
        if (static_cast<float>(lines.size()) * m.line_height <= box_height || size <= 12.0f)
            break;
        size = std::max(size * 0.84f, 12.0f);
        m = metrics_for(font, size);
        lines = wrap_text_lines(size, trimmed, box_width, measure);
    }

    const uint64_t fitting = std::max<uint64_t>(saturate_u64(std::floor(box_height / m.line_height)), 1);
    const uint64_t drawn = std::min<uint64_t>(lines.size(), fitting);
    lines.resize(drawn);
    // The last line counts only its glyph height: two lines at size 22 make 22 + 25.3 = 47.3.
    // Centred in a 90-high bar, they start at 21.35.
    const float block = drawn <= 1 ? m.height : m.height + static_cast<float>(drawn - 1) * m.line_height;

    TextBarLayout layout;
    layout.size = size;
    layout.scale = m.scale;
    layout.ascent = m.ascent;
    layout.line_height = m.line_height;
    layout.top = std::max((static_cast<float>(height) - block) * 0.5f, static_cast<float>(geometry.vertical_margin));
    layout.lines = std::move(lines);
    return layout;
}

// ---------------------------------------------------------------- rendering and the bar cache

namespace {

void draw_glyph(RgbaBitmap& bar, uint64_t stripe, const GlyphOutline& outline, float pen_x, float baseline,
                float scale)
{
    // Splitting off the whole pixels keeps the subpixel position of the glyph while the raster
    // works with small coordinates. The whole part returns as an integer offset in column0 and
    // row0.
    const float pen_whole = std::trunc(pen_x);
    const float pen_frac = pen_x - pen_whole;
    const float base_whole = std::trunc(baseline);
    const float base_frac = baseline - base_whole;
    // With scale 0.02, pen 20.5 and x from 50 to 550 units, left is 1 and right is 12, so the box
    // is 11 wide and starts at column 21. Vertically y_max gives the top, because font y points
    // up.
    const float left = std::floor(pen_frac + static_cast<float>(outline.x_min) * scale);
    const float right = std::ceil(pen_frac + static_cast<float>(outline.x_max) * scale);
    const float top = std::floor(base_frac - static_cast<float>(outline.y_max) * scale);
    const float bottom = std::ceil(base_frac - static_cast<float>(outline.y_min) * scale);
    const int64_t box_w = saturate_i64(right - left);
    const int64_t box_h = saturate_i64(bottom - top);
    if (box_w <= 0 || box_h <= 0)
        return;
    const int64_t column0 = saturate_i64(pen_whole) + saturate_i64(left);
    const int64_t row0 = saturate_i64(base_whole) + saturate_i64(top);

    // Font units, y up -> box pixels, y down, origin at the pen position on the baseline.
    auto place = [&](GlyphOutline::Point p) {
        return GlyphOutline::Point{pen_frac + p.x * scale - left, base_frac - p.y * scale - top};
    };
    CoverageRaster raster(static_cast<uint64_t>(box_w), static_cast<uint64_t>(box_h));
    GlyphOutline::Point current{0, 0}; // the decomposition closes every contour itself
    // Index of the next unread point; each case must advance it by exactly the points its verb
    // stored in OverlayFont::outline.
    size_t k = 0;
    for (GlyphOutline::Verb verb : outline.verbs) {
        switch (verb) {
        case GlyphOutline::Verb::Move:
            current = place(outline.points[k++]);
            break;
        case GlyphOutline::Verb::Line: {
            auto to = place(outline.points[k++]);
            raster.line(current, to);
            current = to;
            break;
        }
        case GlyphOutline::Verb::Quad: {
            auto control = place(outline.points[k]);
            auto to = place(outline.points[k + 1]);
            k += 2;
            raster.quad(current, control, to);
            current = to;
            break;
        }
        case GlyphOutline::Verb::Cubic: {
            auto c1 = place(outline.points[k]);
            auto c2 = place(outline.points[k + 1]);
            auto to = place(outline.points[k + 2]);
            k += 3;
            raster.cubic(current, c1, c2, to);
            current = to;
            break;
        }
        }
    }

    // Signed sizes, because a glyph can begin left of or above the bar and its columns and rows
    // are then negative.
    const auto bar_w = static_cast<int64_t>(bar.width);
    const auto bar_h = static_cast<int64_t>(bar.height);
    raster.for_each_pixel([&](uint64_t x, uint64_t y, float coverage) {
        const auto v = static_cast<uint32_t>(round_half_away(coverage * 255.0f));
        const int64_t column = column0 + static_cast<int64_t>(x);
        const int64_t row = row0 + static_cast<int64_t>(y);
        // Clips to the bar and keeps lettering off the accent stripe, even where a glyph reaches
        // left of its pen position.
        if (v == 0 || column < static_cast<int64_t>(stripe) || column >= bar_w || row < 0 || row >= bar_h)
            return;
        uint8_t* px = bar.pixels.data() + (static_cast<uint64_t>(row) * bar.width + static_cast<uint64_t>(column)) * 4;
        // Blends by coverage: at v = 128, red 242 over 20 gives (30976 + 2540) / 255 = 131. The
        // bar's own alpha plays no part in the colour.
        px[0] = static_cast<uint8_t>((v * kTextColour.r + px[0] * (255 - v)) / 255);
        px[1] = static_cast<uint8_t>((v * kTextColour.g + px[1] * (255 - v)) / 255);
        px[2] = static_cast<uint8_t>((v * kTextColour.b + px[2] * (255 - v)) / 255);
        // Alpha only rises: over the background's 228, a faint edge of 100 leaves it alone and
        // full coverage lifts it to 255.
        px[3] = static_cast<uint8_t>(std::max<uint32_t>(px[3], v));
    });
}

RgbaBitmap render_bar(std::string_view text, uint64_t w, uint64_t h, uint32_t canvas_height)
{
    const TextBarGeometry geometry = text_bar_geometry(w, h, canvas_height);
    RgbaBitmap bar;
    bar.width = w;
    bar.height = h;
    bar.pixels.resize(w * h * 4);
    for (uint64_t y = 0; y < h; ++y) {
        for (uint64_t x = 0; x < w; ++x) {
            uint8_t* px = bar.pixels.data() + (y * w + x) * 4;
            const bool stripe = x < geometry.stripe;
            const Rgb c = stripe ? kAccentAmber : kDarkBackground;
            px[0] = c.r;
            px[1] = c.g;
            px[2] = c.b;
            px[3] = stripe ? 255 : kBarAlpha;
        }
    }
    const OverlayFont* font = overlay_font();
    // A missing font or a box too small for text still yields a usable bar, without lettering.
    if (!font || !geometry.has_text_box)
        return bar;

    const TextBarLayout layout = layout_text_bar(*font, geometry, h, text);
    for (size_t k = 0; k < layout.lines.size(); ++k) {
        // `top` is the upper edge of the text block, so the ascent is added to reach the first
        // baseline.
        const float baseline = layout.top + layout.ascent + static_cast<float>(k) * layout.line_height;
        float pen_x = static_cast<float>(geometry.left);
        std::optional<uint32_t> previous;
        for (char32_t c : scalars(layout.lines[k])) {
            const uint32_t glyph = font->glyph_index(c);
            // Kerning is added before drawing and the advance after it, with the same units and
            // scale as measure_text, so a line ends where the wrapping expected.
            if (previous)
                pen_x += static_cast<float>(font->kerning(*previous, glyph)) * layout.scale;
            if (auto outline = font->outline(glyph))
                draw_glyph(bar, geometry.stripe, *outline, pen_x, baseline, layout.scale);
            pen_x += static_cast<float>(font->advance(glyph)) * layout.scale;
            previous = glyph;
        }
    }
    return bar;
}

} // namespace

// The returned reference points into the cache. A later call that misses while the cache is full
// destroys the bar behind it, so use it before asking for another.
const RgbaBitmap& render_text_overlay(CompositorCaches& caches, std::string_view text, uint64_t width,
                                      uint64_t height, uint32_t canvas_height)
{
    // The key holds every input of render_bar; the canvas height belongs in it because margins and
    // text size depend on it. A new input there must be added here, or stale bars would be
    // returned.
    TextBarKey key{std::string(text), width, height, canvas_height};
    if (auto found = caches.text_bars.find(key); found != caches.text_bars.end())
        return found->second;
    if (caches.text_bars.size() >= kMaxTextBars)
        caches.text_bars.clear();
    RgbaBitmap bar = render_bar(text, width, height, canvas_height);
    return caches.text_bars.emplace(std::move(key), std::move(bar)).first->second;
}

} // namespace vl::media
