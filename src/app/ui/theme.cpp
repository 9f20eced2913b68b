/*
 * Builds the studio's look for Dear ImGui from one shared StudioTheme. The toolkit's dark colours
 * are loaded first and made premultiplied, then selected slots and spacing values are overwritten
 * from the theme and the palette. The same theme object also serves code that draws widgets by
 * hand, so both kinds of widget agree on fills and rounding.
 */
#include "app/ui/theme.hpp"

#include "app/ui/painter.hpp"

namespace vl::app::ui {

const StudioTheme& studio_theme()
{
    // Built on the first call and kept until the process ends, so callers may hold the reference.
    static const StudioTheme theme;
    return theme;
}

void apply_studio_style(ImGuiStyle& style)
{
    const StudioTheme& theme = studio_theme();
    // This writes the toolkit's whole colour table, so it has to come first. The studio's colours
    // go in after the premultiply step because they are premultiplied already and must not be
    // scaled twice.
    ImGui::StyleColorsDark(&style);
    premultiply_style_colors(style);

    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = to_imgui_vec(theme.window_fill);
    // Fully transparent, so a child region shows the fill of the window behind it.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = to_imgui_vec(theme.window_fill);
    c[ImGuiCol_Text] = to_imgui_vec(palette::text);
    c[ImGuiCol_TextDisabled] = to_imgui_vec(palette::text);
    c[ImGuiCol_FrameBg] = to_imgui_vec(theme.inset_fill);
    c[ImGuiCol_FrameBgHovered] = to_imgui_vec(theme.inset_fill);
    c[ImGuiCol_FrameBgActive] = to_imgui_vec(theme.inset_fill);
    c[ImGuiCol_TableRowBgAlt] = to_imgui_vec(theme.faint_fill);
    c[ImGuiCol_TextSelectedBg] = to_imgui_vec(palette::amber);
    c[ImGuiCol_Border] = to_imgui_vec(palette::soft_outline);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Button] = to_imgui_vec(theme.inactive.fill);
    c[ImGuiCol_ButtonHovered] = to_imgui_vec(theme.hovered.fill);
    c[ImGuiCol_ButtonActive] = to_imgui_vec(theme.active.fill);
    c[ImGuiCol_Header] = to_imgui_vec(theme.inactive.fill);
    c[ImGuiCol_HeaderHovered] = to_imgui_vec(theme.hovered.fill);
    c[ImGuiCol_HeaderActive] = to_imgui_vec(theme.active.fill);
    c[ImGuiCol_CheckMark] = to_imgui_vec(palette::text);
    c[ImGuiCol_SliderGrab] = to_imgui_vec(palette::amber);
    c[ImGuiCol_SliderGrabActive] = to_imgui_vec(palette::amber_hover);
    c[ImGuiCol_Separator] = to_imgui_vec(palette::faint_outline);
    c[ImGuiCol_TitleBg] = to_imgui_vec(theme.window_fill);
    c[ImGuiCol_TitleBgActive] = to_imgui_vec(theme.window_fill);
    c[ImGuiCol_TitleBgCollapsed] = to_imgui_vec(theme.window_fill);
    c[ImGuiCol_Tab] = to_imgui_vec(theme.inactive.fill);
    c[ImGuiCol_TabHovered] = to_imgui_vec(theme.hovered.fill);
    c[ImGuiCol_TabActive] = to_imgui_vec(palette::amber);

    // Both scale alpha only, which premultiplied colours cannot take: disabled widgets get
    // explicit colours from the widget helpers instead.
    style.Alpha = 1.0f;
    style.DisabledAlpha = 1.0f;
    style.WindowRounding = 10.0f;
    style.WindowBorderSize = 1.0f;
    style.PopupBorderSize = 1.0f;
    style.FrameRounding = theme.inactive.rounding;
    style.GrabRounding = theme.inactive.rounding;
    style.FrameBorderSize = 0.0f;
    style.ItemSpacing = ImVec2(8.0f, 8.0f);
    style.WindowPadding = ImVec2(16.0f, 16.0f);
}

} // namespace vl::app::ui
