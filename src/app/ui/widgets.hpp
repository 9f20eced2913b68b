#pragma once
// The window's drawing helpers: brand buttons, bold and caption labels, the brand stripes, and
// user text drawn as text (never as a label or a format string).

#include "app/palette.hpp"
#include "app/ui/font_bank.hpp"

#include <imgui.h>

#include <string_view>

namespace vl::app::ui {

struct WidgetResult {
    bool clicked = false;
    bool hovered = false;
};

// The four brand stripes across the available width, `height` points high.
void paint_brand_stripes(float height);

// How a filled button draws its stroke: the theme's per-state strokes, the brand look (none at
// rest, 1.5 light while hovered, the theme's while pressed), or one fixed stroke.
enum class ButtonStroke : uint8_t { Theme, Brand, Fixed };

struct ButtonStyle {
    FontFamily family = FontFamily::Proportional;
    float size = default_font_size;
    Rgba fill = palette::chip_fill;
    Rgba hover_fill = palette::chip_fill;
    Rgba caption = palette::text;
    float rounding = 6.0f;
    ButtonStroke stroke = ButtonStroke::Theme;
    float stroke_width = 1.0f;
    Rgba stroke_color = palette::soft_outline;
    ImVec2 min_size {0.0f, 0.0f};
};

// A button drawn by us (the caption as text, the theme's button padding around it).
WidgetResult styled_button(std::string_view caption, const ButtonStyle& style);

// A filled button with its caption in `archivo_bold` at 13.5, 32 high; `wide`: the row's width
// and 38 high.
WidgetResult brand_button(std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color, bool wide);

// A default-styled button: the theme's fill and stroke for its state (inactive, hovered,
// pressed), its caption drawn as text. Disabled, it is drawn in the non-interactive look with
// muted text and never reports a click (the theme's alpha scaling cannot dim premultiplied
// colours).
WidgetResult themed_button(std::string_view caption, bool enabled = true, float width = 0.0f);

// A chip in `archivo_bold` at 11.5: green with dark text when on, chip fill with muted text off.
WidgetResult bold_label(std::string_view caption, bool on);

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

} // namespace vl::app::ui
