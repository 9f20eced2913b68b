#pragma once
// What the sidebar's files share: the drawing helpers of its rows and the three tabs, each in
// its own file. Every edit is marked in the frame's SidebarEdits and saved once at its end.

#include "app/sidebar_logic.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

namespace vl::app {
struct StudioApp;
}

namespace vl::app::ui {

inline constexpr float sidebar_field_width = 265.0f;

void heading(std::string_view text, float size, Rgba color = palette::text);
void sized_text(std::string_view value, float size, Rgba color);
// A default button named by its caption inside the caller's scope.
// Disabled, it shows the non-interactive look and never reports a click.
bool sidebar_button(const char* caption, bool enabled = true);
// A checkbox whose square keeps an outline on every fill, its label cut to the row.
bool checkbox(const char* label, bool* value);
// Every field of the sidebar: at most `width`, and never wider than the row.
bool bounded_text_field(const char* id, std::string& value, float width);
// A combo box whose face shows `face` as plain text ("##" and "%" have no meaning in it).
bool begin_text_combo(const char* id, std::string_view face, float width);
// One combo entry with its text drawn as text; the caller's PushID scope names it.
bool text_selectable(std::string_view value, bool selected);
// A framed box across the row.
inline FramedBox row_box(BoxMargins margins) { return FramedBox(margins, row_available_width()); }
// A row of a list of choices (a layer, a quality preset): amber-edged when selected.
BoxLook option_look(bool selected);
// A card of the tab (the mixer, the shortcuts, the updates).
BoxLook card_look(float rounding);
// The whole framed area as one click target behind what it holds (an earlier item, such as a
// checkbox, keeps its own clicks).
bool frame_click(const ImRect& rect);
// A row that spans `width` whatever it holds, without adding height.
void claim_width(float width);
// Starts a row's right-to-left part: the cursor is placed so `width` ends at the right edge.
void align_right(float width);

void draw_stream_tab(StudioApp& app, SidebarEdits& edits);
void draw_layers_tab(StudioApp& app, SidebarEdits& edits);
void draw_settings_tab(StudioApp& app, SidebarEdits& edits);

} // namespace vl::app::ui
