// The right side panel: the tab strip and the tab it shows. Every edit goes through
// sidebar_logic and is saved once at the end of the frame.

#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/sidebar_parts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>

namespace vl::app::ui {

namespace {

void draw_sidebar_tabs(StudioApp& app)
{
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float column = (row_available_width() - 2.0f * spacing) / 3.0f;
    ScopedFont font(FontFamily::Bold, 12.0f);
    for (size_t i = 0; i < sidebar_tabs.size(); ++i) {
        const SidebarTabButton& tab = sidebar_tabs[i];
        if (i > 0)
            ImGui::SameLine();
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::InvisibleButton("##tab", ImVec2(column, 28.0f)))
            select_sidebar_tab(app, tab.value);
        const bool selected = app.sidebar_tab == tab.value;
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->AddRectFilled(min, max, to_imgui(selected ? palette::amber : palette::card_fill), 6.0f);
        const ImVec2 size = ImGui::CalcTextSize(tab.name);
        draw->AddText(ImVec2(min.x + (column - size.x) * 0.5f, min.y + (28.0f - size.y) * 0.5f),
                      to_imgui(selected ? palette::dark : palette::light_text), tab.name);
        ImGui::PopID();
    }
}

void draw_sidebar_tab(StudioApp& app, SidebarEdits& edits)
{
    switch (app.sidebar_tab) {
    case SidebarTab::Stream:
        draw_stream_tab(app, edits);
        break;
    case SidebarTab::Layers:
        draw_layers_tab(app, edits);
        break;
    default:
        draw_settings_tab(app, edits);
        break;
    }
}

} // namespace

void draw_sidebar(StudioApp& app)
{
    SidebarEdits edits;
    draw_sidebar_tabs(app);
    vertical_space(10.0f);
    ImGui::BeginChild("sidebar_scroll", ImVec2(0.0f, 0.0f), false);
    draw_sidebar_tab(app, edits);
    ImGui::EndChild();
    finish_sidebar_frame(app, edits);
}

} // namespace vl::app::ui
