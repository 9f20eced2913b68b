#include "app/ui/widgets.hpp"

#include "app/ui/font_bank.hpp"
#include "app/ui/theme.hpp"

#include <algorithm>
#include <string>

namespace vl::app::ui {

void paint_brand_stripes(float height)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (int i = 0; i < 4; ++i) {
        const float x0 = origin.x + width * static_cast<float>(i) / 4.0f;
        const float x1 = origin.x + width * static_cast<float>(i + 1) / 4.0f;
        draw->AddRectFilled(ImVec2(x0, origin.y), ImVec2(x1, origin.y + height), to_imgui(palette::brand_stripes[i]));
    }
    ImGui::Dummy(ImVec2(width, height));
}

void draw_item_stroke(bool interactive)
{
    const StudioTheme& theme = studio_theme();
    const WidgetLook* look = &theme.non_interactive;
    if (interactive) {
        look = &theme.inactive;
        if (ImGui::IsItemActive())
            look = &theme.active;
        else if (ImGui::IsItemHovered())
            look = &theme.hovered;
    }
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), to_imgui(look->stroke),
                                        look->rounding, 0, look->stroke_width);
}

WidgetResult brand_button(std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color, bool wide)
{
    ScopedFont font(FontFamily::Bold, 12.0f);
    const StudioTheme& theme = studio_theme();
    const char* begin = caption.data();
    const char* end = begin + caption.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    const ImVec2 padding = theme.button_padding;
    ImVec2 size(text_size.x + 2 * padding.x, text_size.y + 2 * padding.y);
    if (wide)
        size.x = std::max(size.x, ImGui::GetContentRegionAvail().x);
    // The caption is drawn as text, never parsed as a label; the id is the caller's PushID scope.
    WidgetResult result;
    result.clicked = ImGui::InvisibleButton("##brand_button", size);
    result.hovered = ImGui::IsItemHovered();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_imgui(result.hovered ? hover_fill : fill), theme.inactive.rounding);
    if (ImGui::IsItemActive())
        draw->AddRect(min, max, to_imgui(theme.active.stroke), theme.active.rounding, 0, theme.active.stroke_width);
    const ImVec2 at(min.x + (size.x - text_size.x) * 0.5f, min.y + padding.y);
    draw->AddText(at, to_imgui(caption_color), begin, end);
    return result;
}

WidgetResult themed_button(std::string_view caption, bool enabled, float width)
{
    const StudioTheme& theme = studio_theme();
    const char* begin = caption.data();
    const char* end = begin + caption.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    const ImVec2 padding = theme.button_padding;
    const ImVec2 size(std::max(width, text_size.x + 2 * padding.x), text_size.y + 2 * padding.y);
    WidgetResult result;
    const bool clicked = ImGui::InvisibleButton("##themed_button", size);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const WidgetLook* look = &theme.non_interactive;
    if (enabled) {
        result.clicked = clicked;
        result.hovered = ImGui::IsItemHovered();
        look = ImGui::IsItemActive() ? &theme.active : result.hovered ? &theme.hovered : &theme.inactive;
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_imgui(look->fill), look->rounding);
    draw->AddRect(min, max, to_imgui(look->stroke), look->rounding, 0, look->stroke_width);
    const ImVec2 at(min.x + (size.x - text_size.x) * 0.5f, min.y + padding.y);
    draw->AddText(at, to_imgui(enabled ? palette::text : palette::muted_text), begin, end);
    return result;
}

WidgetResult bold_label(std::string_view caption, bool on)
{
    ScopedFont font(FontFamily::Bold, 12.0f);
    const Rgba color = on ? palette::amber : palette::muted_text;
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(color));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::TextUnformatted(caption.data(), caption.data() + caption.size());
    ImGui::PopStyleColor();
    const ImVec2 end = ImGui::GetItemRectMax();
    ImGui::SetCursorScreenPos(start);
    ImGui::PushID(caption.data(), caption.data() + caption.size());
    WidgetResult result;
    result.clicked = ImGui::InvisibleButton("bold_label", ImVec2(end.x - start.x, end.y - start.y));
    result.hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    return result;
}

void caption_label(std::string_view text, Rgba color)
{
    ScopedFont font(FontFamily::Bold, 10.5f);
    colored_text(text, color);
}

void text(std::string_view value) { ImGui::TextUnformatted(value.data(), value.data() + value.size()); }

void colored_text(std::string_view value, Rgba color)
{
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(color));
    text(value);
    ImGui::PopStyleColor();
}

} // namespace vl::app::ui
