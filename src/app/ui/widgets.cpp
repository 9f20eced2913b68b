#include "app/ui/widgets.hpp"

#include "app/ui/font_bank.hpp"
#include "app/ui/theme.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <string>

namespace vl::app::ui {

void paint_brand_stripes(float height)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (int i = 0; i < 4; ++i) {
        const float x0 = origin.x + width * static_cast<float>(i) / 4.0f;
        // Half a point past the quarter's edge: no seam of background between two stripes.
        const float x1 = origin.x + width * static_cast<float>(i + 1) / 4.0f + 0.5f;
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

WidgetResult styled_button(std::string_view caption, const ButtonStyle& style)
{
    ScopedFont font(style.family, style.size);
    const StudioTheme& theme = studio_theme();
    const char* begin = caption.data();
    const char* end = begin + caption.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    const ImVec2 padding = theme.button_padding;
    const ImVec2 size(std::max(style.min_size.x, text_size.x + 2 * padding.x),
                      std::max(style.min_size.y, text_size.y + 2 * padding.y));
    // The caption is drawn as text, never parsed as a label; the id is the caller's PushID scope.
    WidgetResult result;
    result.clicked = ImGui::InvisibleButton("##styled_button", size);
    result.hovered = ImGui::IsItemHovered();
    const bool pressed = ImGui::IsItemActive();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const Rgba fill = result.hovered && !pressed ? style.hover_fill : style.fill;
    draw->AddRectFilled(min, max, to_imgui(fill), style.rounding);

    std::optional<std::pair<float, Rgba>> stroke;
    switch (style.stroke) {
    case ButtonStroke::Theme: {
        const WidgetLook& look = pressed ? theme.active : result.hovered ? theme.hovered : theme.inactive;
        stroke = {look.stroke_width, look.stroke};
        break;
    }
    case ButtonStroke::Brand:
        if (pressed)
            stroke = {theme.active.stroke_width, theme.active.stroke};
        else if (result.hovered)
            stroke = {1.5f, palette::text};
        break;
    case ButtonStroke::Fixed:
        stroke = {style.stroke_width, style.stroke_color};
        break;
    }
    if (stroke)
        draw->AddRect(min, max, to_imgui(stroke->second), style.rounding, 0, stroke->first);
    const ImVec2 at(min.x + (size.x - text_size.x) * 0.5f, min.y + (size.y - text_size.y) * 0.5f);
    draw->AddText(at, to_imgui(style.caption), begin, end);
    return result;
}

WidgetResult brand_button(std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color, bool wide)
{
    ButtonStyle style;
    style.family = FontFamily::Bold;
    style.size = 13.5f;
    style.fill = fill;
    style.hover_fill = hover_fill;
    style.caption = caption_color;
    style.rounding = 6.0f;
    style.stroke = ButtonStroke::Brand;
    style.min_size = wide ? ImVec2(ImGui::GetContentRegionAvail().x, 38.0f) : ImVec2(0.0f, 32.0f);
    return styled_button(caption, style);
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
    ButtonStyle style;
    style.family = FontFamily::Bold;
    style.size = 11.5f;
    style.fill = on ? palette::green : palette::chip_fill;
    style.hover_fill = style.fill;
    style.caption = on ? palette::dark : palette::muted_text;
    style.rounding = 5.0f;
    style.stroke = ButtonStroke::Theme;
    return styled_button(caption, style);
}

void tooltip_text(std::string_view value)
{
    ImGui::BeginTooltip();
    text(value);
    ImGui::EndTooltip();
}

FramedGroup::FramedGroup(Rgba fill, float border_width, Rgba border, ImVec2 margin, float rounding, float width)
    : fill_(fill), border_width_(border_width), border_(border), margin_(margin), rounding_(rounding), width_(width)
{
    ImDrawList* draw = ImGui::GetWindowDrawList();
    splitter_.Split(draw, 2);
    splitter_.SetCurrentChannel(draw, 1);
    start_ = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(start_.x + margin.x, start_.y + margin.y));
    ImGui::BeginGroup();
}

FramedGroup::~FramedGroup()
{
    ImGui::EndGroup();
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    ImVec2 max(inner_max.x + margin_.x, inner_max.y + margin_.y);
    if (width_ > 0.0f)
        max.x = start_.x + width_;
    ImGui::SetCursorScreenPos(start_);
    ImGui::Dummy(ImVec2(max.x - start_.x, max.y - start_.y));
    ImGui::EndGroup();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    splitter_.SetCurrentChannel(draw, 0);
    if (fill_.a > 0)
        draw->AddRectFilled(start_, max, to_imgui(fill_), rounding_);
    if (border_width_ > 0.0f)
        draw->AddRect(start_, max, to_imgui(border_), rounding_, 0, border_width_);
    splitter_.Merge(draw);
}

float FramedGroup::inner_width() const { return width_ > 0.0f ? width_ - 2 * margin_.x : 0.0f; }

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
