// Index: geometry · text bars · pointer input · quick toggle · preview images · overlay cache.

#include "app/preview_logic.hpp"

#include "app/studio_app.hpp"
#include "base/text.hpp"
#include "media/image_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace vl::app {

// ---- Geometry --------------------------------------------------------------------------------

float preview_host_height(float available_height) { return std::max(available_height - 74.0f, 260.0f); }

// With a portrait canvas the row is split 70/30 with a 10-unit gap: 1000 gives 700 and 290. The
// minimums of 360 and 160 win over the available width, so below roughly 567 the two canvases and
// their gap add up to more than the row offers.
PreviewRowWidths preview_row_widths(float available_width, bool portrait_canvas)
{
    if (!portrait_canvas)
        return {available_width, 0.0f};
    const float main = std::max(0.7f * available_width, 360.0f);
    return {main, std::max(available_width - main - 10.0f, 160.0f)};
}

// Largest 16:9 or 9:16 rectangle inside the allocated area less 10 units per side, centred. A
// landscape canvas in 1000 × 500 has 980 × 480 to fill; that is wider than 16:9, so the height
// decides and the result is about 853 × 480. The floor of 40 keeps the divisions valid, and in a
// tiny area the result can reach past the allocated edges.
Rect fit_canvas(const Rect& allocated, bool portrait)
{
    const float inner_w = std::max(allocated.width() - 20.0f, 40.0f);
    const float inner_h = std::max(allocated.height() - 20.0f, 40.0f);
    const float aspect = portrait ? 9.0f / 16.0f : 16.0f / 9.0f;
    float w = inner_w;
    float h = inner_w / aspect;
    if (inner_w / inner_h > aspect) {
        w = inner_h * aspect;
        h = inner_h;
    }
    const Vec2 c = allocated.centre();
    return {c.x - w * 0.5f, c.y - h * 0.5f, c.x + w * 0.5f, c.y + h * 0.5f};
}

namespace {
// One axis of a source's screen rectangle: {near edge, far edge}.
std::pair<float, float> screen_span(float near, float far, float position, float size)
{
    // Clamping happens on the screen copy only, and the stored source keeps its values. On a span
    // from 0 to 1000, position 0.8 and size 0.5 start at 800 and are cut from 500 to 200 long.
    const float length = far - near;
    const float start = near + std::clamp(position, 0.0f, 1.0f) * length;
    float extent = std::clamp(size, 0.05f, 1.0f) * length;
    extent = std::min(extent, far - start);
    // This comes after the cut at the far edge, so a source at position 1.0 still gets one unit
    // and reaches that far beyond the canvas.
    extent = std::max(extent, 1.0f);
    return {start, start + extent};
}
} // namespace

Rect normalized_rect_to_screen(const Rect& canvas, const core::SourceItem& source)
{
    const auto [left, right] = screen_span(canvas.left, canvas.right, source.x, source.w);
    const auto [top, bottom] = screen_span(canvas.top, canvas.bottom, source.y, source.h);
    return {left, top, right, bottom};
}

// Position as a fraction of the canvas, deliberately unclamped: a pointer outside gives values
// below 0 or above 1, and drag_step clamps them itself. The divisor of at least 1 covers an empty
// canvas.
Vec2 normalized_pointer(const Rect& canvas, Vec2 pointer)
{
    return {(pointer.x - canvas.left) / std::max(canvas.width(), 1.0f),
            (pointer.y - canvas.top) / std::max(canvas.height(), 1.0f)};
}

// Centred part of the source's width that a 9:16 view takes at full height. For 1920 × 1080 the
// share is 0.5625 / 1.7778 = 0.3164, so u runs from about 0.342 to 0.658; the same share stands in
// when the height is 0. A source already at 9:16 or narrower is taken whole.
UvRect portrait_screen_band(std::pair<uint32_t, uint32_t> source_size)
{
    const auto [width, height] = source_size;
    const float share = height == 0 ? 0.31640625f
                                    : std::clamp(0.5625f / (static_cast<float>(width) / static_cast<float>(height)),
                                                 0.15f, 1.0f);
    return {(1.0f - share) / 2.0f, 0.0f, (1.0f + share) / 2.0f, 1.0f};
}

namespace {
// Shared guard of the two fitting functions below: past it, their aspect divisions have non-zero
// operands.
bool degenerate(uint32_t texture_width, uint32_t texture_height, const Rect& r)
{
    return texture_width < 2 || texture_height < 2 || r.width() <= 1.0f || r.height() <= 1.0f;
}
} // namespace

// Fills the rectangle without distortion by cropping the texture's longer direction evenly on both
// sides. A 1920 × 1080 texture in a square keeps 0.5625 of its width, u from about 0.219 to 0.781.
// Only at extreme ratios does the 0.05 floor take over, and the picture is then stretched.
UvRect camera_cover_uv(uint32_t texture_width, uint32_t texture_height, const Rect& r)
{
    if (degenerate(texture_width, texture_height, r))
        return {};
    const float t = static_cast<float>(texture_width) / static_cast<float>(texture_height);
    const float ratio = r.width() / r.height();
    if (t > ratio) {
        const float share = std::clamp(ratio / t, 0.05f, 1.0f);
        return {(1.0f - share) / 2.0f, 0.0f, (1.0f + share) / 2.0f, 1.0f};
    }
    const float share = std::clamp(t / ratio, 0.05f, 1.0f);
    return {0.0f, (1.0f - share) / 2.0f, 1.0f, (1.0f + share) / 2.0f};
}

// The counterpart of camera_cover_uv: the whole texture is kept and the rectangle shrinks around
// its centre. A 1600 × 900 image in 400 × 400 becomes 400 × 225. Degenerate input returns the
// rectangle unchanged.
Rect image_fit_rect(uint32_t texture_width, uint32_t texture_height, const Rect& r)
{
    if (degenerate(texture_width, texture_height, r))
        return r;
    const float t = static_cast<float>(texture_width) / static_cast<float>(texture_height);
    const float ratio = r.width() / r.height();
    const float w = t > ratio ? r.width() : r.height() * t;
    const float h = t > ratio ? r.width() / t : r.height();
    const Vec2 c = r.centre();
    return {c.x - w * 0.5f, c.y - h * 0.5f, c.x + w * 0.5f, c.y + h * 0.5f};
}

// One side under 96 % of the canvas is enough. toggle_source_kind prefers such sources when it has
// to pick one to show.
bool picture_in_picture(const core::SourceItem& source) { return source.w < 0.96f || source.h < 0.96f; }

// The grip is an 18 × 18 square centred on the bottom right corner, so three quarters of it lie
// outside the source. That is why press tests it separately from the source's own rectangle.
bool on_grip(const Rect& r, Vec2 pointer)
{
    return std::fabs(pointer.x - r.right) <= 9.0f && std::fabs(pointer.y - r.bottom) <= 9.0f;
}

std::optional<std::string> canvas_placeholder_text(const core::Scene* scene)
{
    if (!scene)
        return std::string("Pausa");
    const bool live_source = std::any_of(scene->sources.begin(), scene->sources.end(), [](const core::SourceItem& s) {
        return s.visible && (s.kind == core::SourceKind::DisplayCapture || s.kind == core::SourceKind::Camera);
    });
    // No placeholder is wanted once a visible display or camera source exists. A scene showing
    // only other kinds, such as text, still gets its name.
    if (live_source)
        return std::nullopt;
    return scene->name;
}

const core::SourceItem* selected_source_item(const StudioApp& app)
{
    // The selection is a bare index that can outlast the list it was made for, so it is checked
    // against the active scene on each call. The pointer returned is into the scene's vector and
    // lasts only until that vector changes.
    const core::Scene* scene = active_scene(app.config);
    if (!scene || !app.selected_source || *app.selected_source >= scene->sources.size())
        return nullptr;
    return &scene->sources[*app.selected_source];
}

// ---- Text bars -------------------------------------------------------------------------------

const std::string& text_bar_text(const core::SourceItem& source)
{
    // Blank text falls back to the source's name; otherwise the stored text is returned untrimmed.
    // The result refers into the source and must not outlive it.
    return trim_unicode_whitespace(source.text).empty() ? source.name : source.text;
}

// 44 % of the bar's height, held between limits that follow the canvas. On a canvas 1080 high the
// limits are 19.44 and 45.36, so a bar of 100 gives 44 and a bar of 200 gives 45.36. The lower
// limit stays below the upper one for any height, as std::clamp requires.
float text_bar_font_size(float bar_height, float canvas_height)
{
    return std::clamp(0.44f * bar_height, std::max(0.018f * canvas_height, 11.0f),
                      std::max(0.042f * canvas_height, 16.0f));
}

// Counts whole rows at a line height of 1.15 times the font size. A bar of 100 with font size 44
// holds 100 / 50.6 = 1.97, hence one row; a bar too low for even one still reports one.
size_t text_bar_max_rows(float bar_height, float font_size)
{
    const float rows = std::floor(bar_height / (1.15f * font_size));
    return rows >= 1.0f ? static_cast<size_t>(rows) : 1;
}

float text_bar_wrap_width(float bar_width) { return std::max(bar_width - 20.0f, 20.0f); }

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6"; // U+2026

// Counts the lead byte plus the continuation bytes (10xxxxxx) after it. The result is at least 1
// even on malformed text, so a loop stepping by it always advances.
size_t utf8_char_length(std::string_view text, size_t at)
{
    size_t n = 1;
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// Removes the continuation bytes first and then the lead byte, so a multi-byte character goes as a
// whole and the string stays valid UTF-8.
void pop_utf8_char(std::string& text)
{
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty())
        text.pop_back();
}

// Greedy rows of one paragraph (no line breaks in it), stopping once `limit` rows exist. The
// paragraph's first row keeps its leading spaces; a wrapped row begins at its word.
void wrap_paragraph(std::string_view paragraph, float wrap_width, size_t limit,
                    const std::function<float(std::string_view)>& measure, std::vector<std::string>& rows)
{
    std::string row;
    // has_word tells a row with some word text from one that is empty or holds only leading
    // spaces. Only a row with word text may be closed for lack of room, which is what guarantees
    // progress.
    bool has_word = false;
    bool first_row = true;
    auto push_row = [&] {
        rows.push_back(std::move(row));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        row.clear();
        has_word = false;
        first_row = false;
    };
    size_t at = 0;
    while (at < paragraph.size() && rows.size() < limit) {
        const size_t word_start = paragraph.find_first_not_of(' ', at);
        if (word_start == std::string_view::npos) {
            row.append(paragraph.substr(at)); // trailing spaces stay as stored
            break;
        }
        const std::string_view spaces = paragraph.substr(at, word_start - at);
        const size_t word_end = std::min(paragraph.find(' ', word_start), paragraph.size());
        const std::string_view word = paragraph.substr(word_start, word_end - word_start);
        at = word_end;

        std::string lead = row;
        if (has_word || first_row)
            lead.append(spaces);
        // The whole candidate row is measured, not the sum of its parts, so the result follows
        // whatever measure reports for the joined text.
        if (measure(lead + std::string(word)) <= wrap_width) {
            row = lead + std::string(word);
            has_word = true;
            continue;
        }
        // The word did not fit behind earlier words: close the row, drop the spaces between, and
        // try the word alone on a new row before cutting it.
        if (has_word) {
            push_row();
            lead.clear();
            if (rows.size() >= limit)
                break;
            if (measure(word) <= wrap_width) {
                row = std::string(word);
                has_word = true;
                continue;
            }
        }
        // A word wider than a row is cut by characters, at least one per row.
        row = lead;
        for (size_t i = 0; i < word.size() && rows.size() < limit;) {
            const size_t n = utf8_char_length(word, i);
            std::string next = row + std::string(word.substr(i, n));
            // The has_word test lets the first character in even when it is wider than the row;
            // without it the loop would push empty rows up to the limit. With 10 units per
            // character and a width of 30, "abcdefg" gives "abc" and "def", and "g" stays open for
            // the next word.
            if (has_word && measure(next) > wrap_width) {
                push_row();
                continue;
            }
            row = std::move(next);
            has_word = true;
            i += n;
        }
    }
    // The open row is added even when empty, so a blank line in the text takes up a row. When the
    // limit is already reached the remainder is dropped.
    if (rows.size() < limit)
        rows.push_back(std::move(row));
}

} // namespace

// Wraps each line of the text separately and marks a cut with an ellipsis. With max_rows 2, up to
// three rows are laid out; if the third exists it is discarded and the second ends in the
// ellipsis. Empty text gives one empty row, and a trailing line break adds one.
std::vector<std::string> layout_text_rows(std::string_view text, float wrap_width, size_t max_rows,
                                          const std::function<float(std::string_view)>& measure)
{
    max_rows = std::max<size_t>(max_rows, 1);
    std::vector<std::string> rows;
    // One row more than shown tells whether the text was cut.
    const size_t limit = max_rows + 1;
    size_t start = 0;
    while (rows.size() < limit) {
        const size_t end = std::min(text.find('\n', start), text.size());
        wrap_paragraph(text.substr(start, end - start), wrap_width, limit, measure, rows);
        if (end >= text.size())
            break;
        start = end + 1;
    }
    if (rows.size() <= max_rows)
        return rows;
    rows.resize(max_rows);
    std::string& last = rows.back();
    // Shortens the last row until the ellipsis fits and does not follow a space. At 10 units per
    // character and a width of 50, "hello" becomes "hell…". An emptied row ends the loop, so the
    // ellipsis stands alone even if it is too wide.
    while (!last.empty() && (last.back() == ' ' || measure(last + std::string(ellipsis)) > wrap_width))
        pop_utf8_char(last);
    last += ellipsis;
    return rows;
}

// ---- Pointer input ---------------------------------------------------------------------------

namespace {

std::optional<uint64_t> drag_scene(const PreviewDrag& drag)
{
    if (const auto* move = std::get_if<preview_drag::Move>(&drag))
        return move->scene_index;
    if (const auto* resize = std::get_if<preview_drag::Resize>(&drag))
        return resize->scene_index;
    return std::nullopt;
}

// The press at `point` (a click on release, or a drag start); true when it hit the grip.
bool press(StudioApp& app, core::Scene& scene, const Rect& canvas, Vec2 point, bool drag_start)
{
    const uint64_t scene_index = app.config.active_scene_index;
    // The selected source's grip comes before the hit test of the bodies, so it can be caught even
    // where another source covers it. A click on it leaves the selection as it was.
    if (app.selected_source && *app.selected_source < scene.sources.size()) {
        const core::SourceItem& selected = scene.sources[*app.selected_source];
        if (selected.visible && !selected.locked && on_grip(normalized_rect_to_screen(canvas, selected), point)) {
            if (drag_start)
                app.preview_drag = preview_drag::Resize {*app.selected_source, scene_index};
            return true;
        }
    }
    // Searches from the end of the list, so the later source wins where two overlap. Hidden and
    // locked sources are passed over and the press reaches what is listed before them.
    for (size_t i = scene.sources.size(); i-- > 0;) {
        const core::SourceItem& source = scene.sources[i];
        if (!source.visible || source.locked || !normalized_rect_to_screen(canvas, source).contains(point))
            continue;
        app.selected_source = i;
        if (drag_start) {
            // Stores where inside the source it was grabbed. With the pointer at 0.5 and the
            // source at 0.3 the offset is 0.2, which drag_step subtracts again so the source keeps
            // its place under the pointer.
            const Vec2 p = normalized_pointer(canvas, point);
            app.preview_drag = preview_drag::Move {i, p.x - source.x, p.y - source.y, scene_index};
        }
        return false;
    }
    // A press on an empty spot deselects and leaves the drag idle, so dragging on from there moves
    // nothing.
    app.selected_source.reset();
    return false;
}

void clamp_rect(core::SourceItem& s)
{
    s.w = std::clamp(s.w, 0.08f, 1.0f);
    s.h = std::clamp(s.h, 0.06f, 1.0f);
    s.x = std::min(std::max(s.x, 0.0f), 1.0f - s.w);
    s.y = std::min(std::max(s.y, 0.0f), 1.0f - s.h);
}

void drag_step(StudioApp& app, core::Scene& scene, const Rect& canvas, Vec2 pointer)
{
    const Vec2 p = normalized_pointer(canvas, pointer);
    const Vec2 q {std::clamp(p.x, 0.0f, 1.0f), std::clamp(p.y, 0.0f, 1.0f)};
    // The drag holds only an index, so the source is looked up again at each step. A missing,
    // hidden or locked one pauses the drag without ending it.
    auto target = [&](uint64_t index) -> core::SourceItem* {
        if (index >= scene.sources.size())
            return nullptr;
        core::SourceItem& s = scene.sources[index];
        return s.visible && !s.locked ? &s : nullptr; // hidden or locked since the drag began
    };
    if (const auto* move = std::get_if<preview_drag::Move>(&app.preview_drag)) {
        if (core::SourceItem* s = target(move->source_index)) {
            s->x = q.x - move->grab_x;
            s->y = q.y - move->grab_y;
            clamp_rect(*s);
        }
    } else if (const auto* resize = std::get_if<preview_drag::Resize>(&app.preview_drag)) {
        if (core::SourceItem* s = target(resize->source_index)) {
            // The inner max keeps the upper limit from falling below the minimum size, which
            // std::clamp does not allow. For a source at x 0.95 the width becomes 0.08, and
            // clamp_rect then moves it left to 0.92.
            s->w = std::clamp(q.x - s->x, 0.08f, std::max(1.0f - s->x, 0.08f));
            s->h = std::clamp(q.y - s->y, 0.06f, std::max(1.0f - s->y, 0.06f));
            clamp_rect(*s);
        }
    }
}

} // namespace

// Called once per frame; the order of steps matters: drop a drag from another scene, end an
// abandoned one, take a new press, start the drag, move, then release. A press and release in the
// same frame therefore still count as a click. Sources change at each step, but settings are saved
// only when a drag ends.
void handle_preview_pointer(StudioApp& app, PreviewGesture& gesture, const Rect& canvas,
                            const PreviewPointerFrame& input)
{
    core::Scene* scene = active_scene(app.config);
    // A drag never outlives its scene (a scene button or F1–F6 during the drag).
    if (const auto started_in = drag_scene(app.preview_drag); started_in && (!scene || *started_in != app.config.active_scene_index))
        app.preview_drag = preview_drag::Idle {};

    // A drag whose release never came (a window took the press away) ends here, once, and is
    // saved as a release would; it must never carry on into the next press.
    const auto end_drag = [&] {
        if (!std::holds_alternative<preview_drag::Idle>(app.preview_drag)) {
            app.preview_drag = preview_drag::Idle {};
            save_settings(app);
        }
    };
    if (gesture.held && !input.active && !input.pressed && !input.released) {
        end_drag();
        gesture = {};
    }
    if (input.pressed) {
        end_drag();
        gesture = {true, false};
    }

    bool skip_drag_step = false;
    if (gesture.held && input.dragging && !gesture.drag_started) {
        // Set even when no source is hit, so the hit test runs once per press and the release is
        // not taken for a click.
        gesture.drag_started = true;
        // Hit test and grab at the press point, so the source does not jump by the threshold.
        if (scene && input.press_point && input.pointer)
            skip_drag_step = press(app, *scene, canvas, *input.press_point, true);
    }
    // A move catches up in the same frame with the distance covered before the drag was
    // recognised, while a resize waits for the next frame.
    if (scene && !skip_drag_step && gesture.drag_started && input.dragging && input.pointer)
        drag_step(app, *scene, canvas, *input.pointer);

    if (input.released) {
        if (scene && gesture.held && !gesture.drag_started && input.press_point)
            press(app, *scene, canvas, *input.press_point, false);
        end_drag();
        gesture = {};
    }
}

// ---- Quick toggle ----------------------------------------------------------------------------

void toggle_source_kind(StudioApp& app, core::SourceKind kind)
{
    core::Scene* scene = active_scene(app.config);
    if (!scene)
        return;
    auto& sources = scene->sources;
    const auto of_kind = [kind](const core::SourceItem& s) { return s.kind == kind; };
    // One visible source is enough to hide every source of the kind, locked ones included. Showing
    // brings back only one, so hiding and showing again need not restore the earlier set.
    if (std::any_of(sources.begin(), sources.end(), [&](const core::SourceItem& s) { return of_kind(s) && s.visible; })) {
        for (core::SourceItem& s : sources)
            if (of_kind(s))
                s.visible = false;
        save_settings(app);
        return;
    }
    auto last_where = [&](auto&& wanted) -> core::SourceItem* {
        for (size_t i = sources.size(); i-- > 0;)
            if (of_kind(sources[i]) && wanted(sources[i]))
                return &sources[i];
        return nullptr;
    };
    // Order of choice: the last unlocked picture-in-picture source, then the last unlocked one,
    // then the first of the kind even if locked. With an unlocked full-size camera, an unlocked
    // small one and a locked one, the small one appears.
    core::SourceItem* chosen = last_where([](const core::SourceItem& s) { return !s.locked && picture_in_picture(s); });
    if (!chosen)
        chosen = last_where([](const core::SourceItem& s) { return !s.locked; });
    if (!chosen) {
        const auto first = std::find_if(sources.begin(), sources.end(), of_kind);
        chosen = first == sources.end() ? nullptr : &*first;
    }
    // The scene has no source of this kind; nothing changed, so nothing is saved.
    if (!chosen)
        return;
    chosen->visible = true;
    save_settings(app);
}

// ---- Preview images --------------------------------------------------------------------------

void premultiply_rgba(std::vector<uint8_t>& pixels)
{
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const uint32_t a = pixels[i + 3];
        if (a == 255)
            continue;
        for (size_t c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<uint8_t>((pixels[i + c] * a + 127) / 255);
    }
}

namespace {

// The halving buffer, reused once the texture it filled no longer holds it.
std::shared_ptr<std::vector<uint8_t>> conversion_buffer(size_t bytes)
{
    thread_local std::shared_ptr<std::vector<uint8_t>> buffer;
    // A use count of 1 means only this variable holds the buffer. Otherwise an image still refers
    // to it, and writing into it would change that image, so a new one is allocated.
    if (!buffer || buffer.use_count() != 1)
        buffer = std::make_shared<std::vector<uint8_t>>();
    // Old contents survive the resize; the caller has to overwrite every byte.
    buffer->resize(bytes);
    return buffer;
}

bool opaque(const std::vector<uint8_t>& pixels)
{
    for (size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 255)
            return false;
    return true;
}

} // namespace

PreviewImage preview_image_from_frame(const platform::FrameBuffer& pixels, uint32_t width, uint32_t height)
{
    if (!pixels || width == 0 || height == 0)
        return {};
    const size_t frame_bytes = static_cast<size_t>(width) * height * 4;
    // Frames of at least 1600 × 900 are halved by taking the top left pixel of each 2 × 2 block:
    // 1920 × 1080 becomes 960 × 540, a quarter of the data. An odd last row or column is left out.
    // A longer buffer is accepted here, while a too short one falls through to the exact check and
    // gives an empty image.
    if (width >= 1600 && height >= 900 && pixels->size() >= frame_bytes) {
        const uint32_t half_w = width / 2;
        const uint32_t half_h = height / 2;
        auto out = conversion_buffer(static_cast<size_t>(half_w) * half_h * 4);
        const uint8_t* src = pixels->data();
        uint8_t* dst = out->data();
        for (uint32_t j = 0; j < half_h; ++j) {
            const uint8_t* row = src + static_cast<size_t>(2 * j) * width * 4;
            for (uint32_t i = 0; i < half_w; ++i, dst += 4)
                std::copy_n(row + static_cast<size_t>(2 * i) * 4, 4, dst);
        }
        premultiply_rgba(*out);
        return {half_w, half_h, out};
    }
    if (pixels->size() != frame_bytes)
        return {}; // the conversion needs the exact count; the texture keeps its last image
    if (opaque(*pixels))
        return {width, height, pixels}; // premultiplying an opaque frame changes nothing
    // The frame buffer is shared with its producer, so premultiplying works on a copy.
    auto out = std::make_shared<std::vector<uint8_t>>(*pixels);
    premultiply_rgba(*out);
    return {width, height, out};
}

// Nearest-pixel reduction to a longest side of max_side; 0 means no limit. An image that fits is
// returned sharing its pixels. With a limit of 4096, 5000 × 2500 becomes 4096 × 2048, and the
// floor of 1 keeps a very thin image from losing a side.
PreviewImage fit_texture_limit(const PreviewImage& image, uint32_t max_side)
{
    if (!image.pixels || max_side == 0 || (image.width <= max_side && image.height <= max_side))
        return image;
    const double scale = static_cast<double>(max_side) / std::max(image.width, image.height);
    const uint32_t w = std::max<uint32_t>(1, std::min<uint32_t>(max_side, static_cast<uint32_t>(image.width * scale)));
    const uint32_t h = std::max<uint32_t>(1, std::min<uint32_t>(max_side, static_cast<uint32_t>(image.height * scale)));
    auto out = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
    const uint8_t* src = image.pixels->data();
    for (uint32_t j = 0; j < h; ++j) {
        // Multiplying before dividing keeps the index exact, and since j is below h the row stays
        // below the image's height.
        const size_t sy = static_cast<size_t>(j) * image.height / h;
        for (uint32_t i = 0; i < w; ++i) {
            const size_t sx = static_cast<size_t>(i) * image.width / w;
            std::copy_n(src + (sy * image.width + sx) * 4, 4, out->data() + (static_cast<size_t>(j) * w + i) * 4);
        }
    }
    return {w, h, out};
}

// ---- Overlay cache ---------------------------------------------------------------------------

void ensure_overlay_texture(StudioApp& app, FrameUi& ui, const std::string& path)
{
    // The trimmed path is the cache key, and overlay_texture_for trims the same way; the two must
    // agree or the lookup misses.
    const std::string key(trim_unicode_whitespace(path));
    if (key.empty() || app.overlay_textures.contains(key))
        return;
    std::optional<TextureHandle> entry;
    if (auto bitmap = media::decode_image_file(key); bitmap && bitmap->width > 0 && bitmap->height > 0) {
        auto pixels = std::make_shared<std::vector<uint8_t>>(std::move(bitmap->pixels));
        premultiply_rgba(*pixels);
        const PreviewImage image {static_cast<uint32_t>(bitmap->width), static_cast<uint32_t>(bitmap->height), pixels};
        const TextureHandle texture = ui.create_texture(overlay_texture_prefix + key, image);
        if (texture.width > 0 && texture.height > 0)
            entry = texture;
        else if (texture.id != 0)
            ui.free_texture(texture); // the upload failed: black is worse than nothing
    }
    // A failed decode or upload is stored as an empty entry, so the file is not read again on each
    // call. It is tried again only after its entry leaves the map.
    app.overlay_textures.emplace(key, entry);
}

std::optional<TextureHandle> overlay_texture_for(const StudioApp& app, std::string_view image_path)
{
    const auto found = app.overlay_textures.find(std::string(trim_unicode_whitespace(image_path)));
    // An entry may exist without a usable texture, so being in the cache is not enough to draw it.
    if (found == app.overlay_textures.end() || !texture_usable(found->second))
        return std::nullopt;
    return found->second;
}

} // namespace vl::app
