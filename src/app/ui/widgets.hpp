#pragma once
// The window's drawing helpers: the one button and its looks, the framed box, labels, the
// brand stripes, spacing, and user text drawn as text (never as a label or a format string).

#include "app/palette.hpp"
#include "app/ui/font_bank.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>

namespace vl::app::ui {

struct WidgetResult {
    bool clicked = false;
    bool hovered = false;
};

// The four brand stripes across the available width, `height` points high.
void paint_brand_stripes(float height);

// ---- Buttons ---------------------------------------------------------------------------------

// A stroke around a button (width 0: none).
struct Stroke {
    float width = 0.0f;
    Rgba colour;
};

// How a button looks in each state. Made by one of the named looks below.
struct ButtonLook {
    FontFamily family = FontFamily::Proportional;
    float font_size = default_font_size;
    Rgba caption;
    Rgba fill, hover_fill, active_fill;
    Stroke rest, hover, active;
    float rounding = 6.0f;
    ImVec2 min_size {0.0f, 0.0f};
};

// The brand's call to action: bold caption, its own fills, a light border while hovered; wide
// ones take the available width.
ButtonLook brand_look(Rgba fill, Rgba hover_fill, Rgba caption, bool wide);
// A bold toggle chip: green when on, muted when off.
ButtonLook chip_look(bool on);
// The theme's default button, at least `width` wide.
ButtonLook plain_look(float width = 0.0f);
// The caller's fill in every state with the theme's strokes.
ButtonLook filled_look(Rgba fill, Rgba caption, FontFamily family, float font_size, float rounding,
                       ImVec2 min_size = {0.0f, 0.0f});
// The theme's default button with its caption in the error colour.
ButtonLook danger_look();
// `look` with one border held in every state (width 0: none in any).
ButtonLook with_held_border(ButtonLook look, Stroke border);

// The one button. Its caption is drawn as text (a "##" or "%" in it is shown as it stands); its
// id is `id` then its caption inside the caller's PushID scope (an empty `id` adds nothing: the
// caption alone names it). Disabled, it is drawn in the
// non-interactive look with muted text and never reports a click (the theme's alpha scaling
// cannot dim premultiplied colours).
WidgetResult button(std::string_view id, std::string_view caption, const ButtonLook& look, bool enabled = true);

// The size `look` gives `caption` before its minimum size: the text and the theme's padding.
ImVec2 button_size(std::string_view caption, FontFamily family = FontFamily::Proportional,
                   float font_size = default_font_size);

// The brand and chip looks under the names the rest of the window knows them by.
WidgetResult brand_button(std::string_view id, std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color,
                          bool wide);
WidgetResult bold_label(std::string_view id, std::string_view caption, bool on);

// A tooltip for the last item, its text drawn as text.
void tooltip_text(std::string_view text);

// ---- Framed box ------------------------------------------------------------------------------

struct BoxLook {
    Rgba fill;
    float border_width = 0.0f;
    Rgba border;
    float rounding = 0.0f;
};

struct BoxMargins {
    float left = 0.0f, right = 0.0f, top = 0.0f, bottom = 0.0f;
    static constexpr BoxMargins even(float x, float y) { return {x, x, y, y}; }
};

// A frame (fill, border, rounding) behind what is added in its scope, drawn once the contents'
// size is known. `width` 0 fits the contents, otherwise the frame is that wide and `row_right`
// inside it is its inner edge. The look is given at the start, or by `finish` once the
// contents are drawn (a row that shows whether it is selected). Frames nest.
class FramedBox {
public:
    FramedBox(BoxMargins margins, float width);
    FramedBox(const BoxLook& look, BoxMargins margins, float width = 0.0f);
    ~FramedBox();
    FramedBox(const FramedBox&) = delete;
    FramedBox& operator=(const FramedBox&) = delete;
    // Ends the frame with `look`; returns its rectangle. The layout continues below it.
    ImRect finish(const BoxLook& look);
    // The width inside the margins (0 when the frame fits its contents).
    float inner_width() const;
    float inner_right() const { return start_.x + width_ - margins_.right; }

private:
    std::optional<BoxLook> look_;
    BoxMargins margins_;
    float width_;
    float outer_right_;
    bool finished_ = false;
    ImVec2 start_;
    ImDrawListSplitter splitter_;
};

// The right edge of what is being laid out (screen x): the innermost sized frame's inner edge,
// else the window's content edge.
float row_right();
// From the cursor to `row_right`, at least 1.
float row_available_width();

// A thin track across `width`, filled from its left end to `filled_width` (none: empty).
void track_bar(float width, std::optional<float> filled_width, Rgba fill);

// ---- Text ------------------------------------------------------------------------------------

// A field's label above it, in the muted colour.
void field_label(std::string_view text);

// A non-interactive caption in `archivo_bold`.
void caption_label(std::string_view text, Rgba color);

// Any text (user text included) drawn as it stands: "%" and "##" have no meaning here.
void text(std::string_view text);
void colored_text(std::string_view text, Rgba color);

// The per-state stroke of the last item (the toolkit has no slot for it).
void draw_item_stroke(bool interactive);

// Exactly `height` points between the bottom of the line above and the next item, whatever the
// item spacing; spaces in a row add up, and one at the start of a window or group is measured
// from its top.
void vertical_space(float height);

// `value` in the current font, cut to `width` and ending in "…" when it does not fit whole
// (never cut inside a character); empty when not even the ellipsis fits.
std::string fit_text(std::string_view value, float width);

} // namespace vl::app::ui
