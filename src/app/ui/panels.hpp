#pragma once
// The bodies of the four panels and the two windows, and the parts they host. Each draws anew
// every frame from the application state.

#include "app/frame_ui.hpp"

#include <span>

namespace vl::app {
struct StudioApp;
}

namespace vl::app::ui {

// header_panel.cpp
void header_panel_body(StudioApp& app);
// control_bar.cpp: the central area (update banner, notice bar, preview, control bar)
void draw_central_area(StudioApp& app);
void draw_control_bar(StudioApp& app, float width);
// status_bar.cpp
void status_bar_panel_body(StudioApp& app);
void draw_notice_bar(StudioApp& app, float width);
// preview_panel.cpp: the row of previews (the portrait one when the setting is on); the short form
// takes the central area's available space and leaves 8 px after the row
void preview_host(StudioApp& app, float width, float height);
void preview_host(StudioApp& app);
void draw_preview(StudioApp& app, float width, float height, bool portrait);
// sidebar_panel.cpp
void draw_sidebar(StudioApp& app);
// destinations_panel.cpp (the "Transmitir" tab hosts the heading and the rows)
void draw_destination_heading(StudioApp& app);
void draw_destination_rows(StudioApp& app);
void destination_editor_window(StudioApp& app);
// cms_connect_window.cpp: the body, given the frame's key presses (Enter submits); returns the
// password field's id, whose edit state the frame wipes once the field lets the keyboard go
unsigned int cms_connect_window(StudioApp& app, std::span<const KeyPress> presses);
// update_prompts.cpp
void draw_header_update_prompt(StudioApp& app);
void draw_update_banner(StudioApp& app);
void draw_update_section(StudioApp& app);

} // namespace vl::app::ui
