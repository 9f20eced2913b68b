#pragma once
// The studio's dark theme on top of the toolkit's, in premultiplied colours, and the values the
// toolkit has no slot for (per-state strokes, hyperlink, warning and error colours).

#include "app/palette.hpp"

#include <imgui.h>

namespace vl::app::ui {

struct WidgetLook {
    Rgba fill;
    float stroke_width;
    Rgba stroke;
    float rounding;
};

struct StudioTheme {
    Rgba panel_fill = palette::dark;
    Rgba window_fill = palette::card_fill;
    Rgba faint_fill = palette::panel_fill;
    Rgba inset_fill = palette::deep_fill;
    Rgba hyperlink = palette::amber;
    Rgba warning = palette::amber;
    Rgba error = palette::error_text;
    WidgetLook non_interactive {palette::card_fill, 1.0f, palette::faint_outline, 6.0f};
    WidgetLook inactive {palette::chip_fill, 1.0f, palette::soft_outline, 6.0f};
    WidgetLook hovered {{58, 58, 51, 255}, 1.0f, {119, 115, 106, 255}, 6.0f};
    WidgetLook active {{58, 58, 51, 255}, 1.5f, palette::amber, 6.0f};
    ImVec2 button_padding {12.0f, 7.0f};
};

const StudioTheme& studio_theme();

inline ImU32 to_imgui(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 to_imgui_vec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// The toolkit's dark theme made premultiplied, with the studio's values and spacing.
void apply_studio_style(ImGuiStyle& style);

} // namespace vl::app::ui
