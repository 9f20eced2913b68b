#include "app/ui/widgets.hpp"

#include "app/ui/font_bank.hpp"
#include "app/ui/theme.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vl::app::ui {

void paint_brand_stripes(float height)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (int i = 0; i < 4; ++i) {
        // Each quarter runs 0.5 past its right edge, so no seam shows between them.
        const float x0 = origin.x + width * static_cast<float>(i) / 4.0f;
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

namespace {

struct Stroke {
    float width = 0.0f; // 0: none
    Rgba colour;
};

// One button's look in each state.
struct ButtonLook {
    FontFamily family = FontFamily::Proportional;
    float font_size = default_font_size;
    Rgba caption;
    Rgba fill, hover_fill, active_fill;
    Stroke rest, hover, active;
    float rounding = 6.0f;
    ImVec2 min_size {0.0f, 0.0f};
};

// A button drawn by hand from its rectangle and state: its caption is text (never a label), and
// the toolkit has no slot for per-state strokes.
WidgetResult look_button(std::string_view caption, const ButtonLook& look, bool enabled = true)
{
    ScopedFont font(look.family, look.font_size);
    const StudioTheme& theme = studio_theme();
    const char* begin = caption.data();
    const char* end = begin + caption.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    const ImVec2 padding = theme.button_padding;
    const ImVec2 size(std::max(look.min_size.x, text_size.x + 2 * padding.x),
                      std::max(look.min_size.y, text_size.y + 2 * padding.y));
    WidgetResult result;
    // Named by its caption: two buttons side by side in one scope are two buttons.
    // (an empty range would be read as a zero-terminated text)
    if (caption.empty())
        ImGui::PushID("");
    else
        ImGui::PushID(begin, end);
    const bool clicked = ImGui::InvisibleButton("##button", size);
    ImGui::PopID();
    const bool hovered = enabled && ImGui::IsItemHovered();
    const bool active = enabled && ImGui::IsItemActive();
    if (enabled) {
        result.clicked = clicked;
        result.hovered = hovered;
    }
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const Rgba fill = !enabled ? theme.non_interactive.fill : active ? look.active_fill : hovered ? look.hover_fill : look.fill;
    const Stroke stroke = !enabled ? Stroke {theme.non_interactive.stroke_width, theme.non_interactive.stroke}
                          : active ? look.active
                          : hovered ? look.hover
                                    : look.rest;
    draw->AddRectFilled(min, max, to_imgui(fill), look.rounding);
    if (stroke.width > 0.0f)
        draw->AddRect(min, max, to_imgui(stroke.colour), look.rounding, 0, stroke.width);
    const ImVec2 at(min.x + (size.x - text_size.x) * 0.5f, min.y + (size.y - text_size.y) * 0.5f);
    draw->AddText(at, to_imgui(enabled ? look.caption : palette::muted_text), begin, end);
    return result;
}

// The theme's strokes for each state; a fill of the caller's holds in every state, the theme's
// fills otherwise.
ButtonLook theme_look(std::optional<Rgba> fill, Rgba caption, float rounding)
{
    const StudioTheme& theme = studio_theme();
    ButtonLook look;
    look.caption = caption;
    look.fill = fill.value_or(theme.inactive.fill);
    look.hover_fill = fill.value_or(theme.hovered.fill);
    look.active_fill = fill.value_or(theme.active.fill);
    look.rest = {theme.inactive.stroke_width, theme.inactive.stroke};
    look.hover = {theme.hovered.stroke_width, theme.hovered.stroke};
    look.active = {theme.active.stroke_width, theme.active.stroke};
    look.rounding = rounding;
    return look;
}

} // namespace

WidgetResult brand_button(std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color, bool wide)
{
    ButtonLook look;
    look.family = FontFamily::Bold;
    look.font_size = 13.5f;
    look.caption = caption_color;
    look.fill = fill;
    look.active_fill = fill;
    look.hover_fill = hover_fill;
    look.hover = {1.5f, palette::text};
    look.active = {studio_theme().active.stroke_width, studio_theme().active.stroke};
    look.rounding = 6.0f;
    look.min_size = wide ? ImVec2(ImGui::GetContentRegionAvail().x, 38.0f) : ImVec2(0.0f, 32.0f);
    return look_button(caption, look);
}

WidgetResult themed_button(std::string_view caption, bool enabled, float width)
{
    ButtonLook look = theme_look(std::nullopt, palette::text, studio_theme().inactive.rounding);
    look.min_size = {width, 0.0f};
    return look_button(caption, look, enabled);
}

WidgetResult bold_label(std::string_view caption, bool on)
{
    ButtonLook look = on ? theme_look(palette::green, palette::dark, 5.0f) : theme_look(palette::chip_fill, palette::muted_text, 5.0f);
    look.family = FontFamily::Bold;
    look.font_size = 11.5f;
    return look_button(caption, look);
}

WidgetResult plain_button(std::string_view caption, const PlainButtonStyle& style)
{
    ButtonLook look = theme_look(style.fill, style.caption, style.rounding);
    look.family = style.family;
    look.font_size = style.font_size;
    // Its own border holds in every state.
    look.rest = look.hover = look.active = {style.border_width, style.border};
    look.min_size = style.min_size;
    return look_button(caption, look);
}

WidgetResult filled_button(std::string_view caption, FontFamily family, float font_size, Rgba fill, Rgba caption_color,
                           float rounding, ImVec2 min_size)
{
    ButtonLook look = theme_look(fill, caption_color, rounding);
    look.family = family;
    look.font_size = font_size;
    look.min_size = min_size;
    return look_button(caption, look);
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
    // The contents go to the upper channel; the frame is drawn under them once their size is known.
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

void vertical_space(float height)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    float top = window->DC.CursorPos.y;
    // Right after an item the cursor already stands the item spacing below it; after another
    // space, or at the start of a window or group, it stands on the line's bottom.
    if (top - window->DC.CursorMaxPos.y >= spacing - 0.5f)
        top -= spacing;
    window->DC.CursorPos.y = top + height;
    // The space belongs to what holds it (a frame ending in one keeps it inside).
    window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

std::string fit_text(std::string_view value, float width)
{
    const char* begin = value.data();
    const char* end = begin + value.size();
    if (ImGui::CalcTextSize(begin, end).x <= width)
        return std::string(value);
    static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
    const float ellipsis_width = ImGui::CalcTextSize(ellipsis.data(), ellipsis.data() + ellipsis.size()).x;
    // A point of slack: the toolkit rounds a measured width up to the next point.
    const float room = width - ellipsis_width - 1.0f;
    if (room < 0.0f)
        return {};
    const char* cut = begin;
    ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), room, 0.0f, begin, end, &cut);
    while (cut > begin && (cut[-1] == ' ' || cut[-1] == '\t'))
        --cut;
    std::string fitted(begin, cut);
    fitted += ellipsis;
    return fitted;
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
