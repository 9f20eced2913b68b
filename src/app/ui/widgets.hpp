#pragma once
// The window's drawing helpers: brand buttons, bold and caption labels, the brand stripes, and
// user text drawn as text (never as a label or a format string).

#include "app/palette.hpp"

#include <imgui.h>

#include <string_view>

namespace vl::app::ui {

struct WidgetResult {
    bool clicked = false;
    bool hovered = false;
};

// The four brand stripes across the available width, `height` points high.
void paint_brand_stripes(float height);

// A filled button with its caption in `archivo_bold`; `wide` stretches it across the row.
WidgetResult brand_button(std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color, bool wide);

// A default-styled button: the theme's fill and stroke for its state (inactive, hovered,
// pressed), its caption drawn as text. Disabled, it is drawn in the non-interactive look with
// muted text and never reports a click (the theme's alpha scaling cannot dim premultiplied
// colours).
WidgetResult themed_button(std::string_view caption, bool enabled = true, float width = 0.0f);

// A bold caption that acts as a toggle look ("on" drawn highlighted).
WidgetResult bold_label(std::string_view caption, bool on);

// A non-interactive caption in `archivo_bold` at 10.5.
void caption_label(std::string_view text, Rgba color);

// Any text (user text included) drawn as it stands: "%" and "##" have no meaning here.
void text(std::string_view text);
void colored_text(std::string_view text, Rgba color);

// The per-state stroke of the last item (the toolkit has no slot for it).
void draw_item_stroke(bool interactive);

} // namespace vl::app::ui
