// The status bar's one line, and the notice bar with its "Abrir carpeta" and "X" buttons.

#include "app/live_controls.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"
#include "platform/shell.hpp"

#include <imgui.h>

namespace vl::app::ui {

void status_bar_panel_body(StudioApp& app)
{
    ScopedFont font(FontFamily::Proportional, 11.0f);
    colored_text(status_bar_text(app), palette::muted_text);
}

void draw_notice_bar(StudioApp& app, float width)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float row_height = button_size("X").y;
    const bool has_folder = app.notice.saved_recording_path.has_value();

    // The buttons' widths first: they sit at the right end of the row, "X" last.
    const float x_width = button_size("X").x;
    const float folder_width = has_folder ? button_size("Abrir carpeta").x : 0.0f;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float buttons_width = x_width + (has_folder ? folder_width + spacing : 0.0f);

    {
        ScopedFont font(FontFamily::Proportional, 12.0f);
        ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + (row_height - ImGui::GetTextLineHeight()) * 0.5f));
        ImGui::PushTextWrapPos(origin.x + std::max(40.0f, width - buttons_width - spacing));
        colored_text(*app.notice.text, palette::text);
        ImGui::PopTextWrapPos();
    }
    const float text_bottom = ImGui::GetItemRectMax().y;

    bool open_clicked = false;
    ImGui::SetCursorScreenPos(ImVec2(origin.x + width - buttons_width, origin.y));
    if (has_folder) {
        open_clicked = button("open_folder", "Abrir carpeta", plain_look()).clicked;
        ImGui::SameLine();
    }
    const bool close_clicked = button("close", "X", plain_look()).clicked;
    ImGui::SetCursorScreenPos(ImVec2(origin.x, std::max(text_bottom, origin.y + row_height)));
    ImGui::Dummy(ImVec2(0, 0));

    if (open_clicked)
        platform::open_existing_folder(recording_folder(*app.notice.saved_recording_path));
    if (close_clicked) {
        app.notice.text.reset();
        app.notice.saved_recording_path.reset();
    }
}

} // namespace vl::app::ui
