#pragma once
// The window's drawing helpers: brand buttons, bold and caption labels, the brand stripes, and
// user text drawn as text (never as a label or a format string).

#include "app/palette.hpp"
#include "app/ui/font_bank.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

namespace vl::app::ui {

struct WidgetResult {
    bool clicked = false;
    bool hovered = false;
};

// The four brand stripes across the available width, `height` points high.
void paint_brand_stripes(float height);

// Every button below draws its caption as text (a "##" or "%" in it is shown as it stands); its
// id is its caption inside the caller's PushID scope, so buttons of one caption drawn in a loop
// still need a PushID each.

// The caption in `archivo_bold` at 13.5; the fill at rest and pressed, the hover fill and a 1.5
// light border while hovered, the theme's pressed border; radius 6. Wide: the available width
// by 38; otherwise 32 high and as wide as its caption.
WidgetResult brand_button(std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color, bool wide);

// A default-styled button: the theme's fill and stroke for its state (inactive, hovered,
// pressed). Disabled, it is drawn in the non-interactive look with muted text and never
// reports a click (the theme's alpha scaling cannot dim premultiplied colours).
WidgetResult themed_button(std::string_view caption, bool enabled = true, float width = 0.0f);

// A chip: `archivo_bold` at 11.5; on: green with dark caption; off: chip fill with muted caption;
// radius 5; the theme's strokes.
WidgetResult bold_label(std::string_view caption, bool on);

// A button of the caller's fill, border, font and minimum size in every state ("Grabar" and the
// like).
struct PlainButtonStyle {
    FontFamily family = FontFamily::Proportional;
    float font_size = default_font_size;
    Rgba caption = palette::text;
    Rgba fill = palette::chip_fill;
    float border_width = 0.0f;
    Rgba border = palette::soft_outline;
    float rounding = 6.0f;
    ImVec2 min_size {0.0f, 0.0f};
};
WidgetResult plain_button(std::string_view caption, const PlainButtonStyle& style);

// A button of the caller's fill in every state with the theme's strokes (the scene buttons).
WidgetResult filled_button(std::string_view caption, FontFamily family, float font_size, Rgba fill, Rgba caption_color,
                           float rounding, ImVec2 min_size = {0.0f, 0.0f});

// A tooltip for the last item, its text drawn as text.
void tooltip_text(std::string_view text);

// Draws a frame (fill, border, margins, rounding) behind what is added in its scope; `width` 0
// fits the contents, otherwise the frame is that wide. Frames nest (each has its own splitter).
class FramedGroup {
public:
    FramedGroup(Rgba fill, float border_width, Rgba border, ImVec2 margin, float rounding, float width = 0.0f);
    ~FramedGroup();
    FramedGroup(const FramedGroup&) = delete;
    FramedGroup& operator=(const FramedGroup&) = delete;
    // The width inside the margins (0 when the frame fits its contents).
    float inner_width() const;

private:
    Rgba fill_;
    float border_width_;
    Rgba border_;
    ImVec2 margin_;
    float rounding_;
    float width_;
    ImVec2 start_;
    ImDrawListSplitter splitter_;
};

// A non-interactive caption in `archivo_bold` at 10.5.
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
