// The sidebar's row helpers: labels, checkboxes, fields, combo boxes and framed choices.

#include "app/ui/font_bank.hpp"
#include "app/ui/sidebar_parts.hpp"
#include "app/ui/text_field.hpp"
#include "app/ui/theme.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace vl::app::ui {

void heading(std::string_view text, float size, Rgba color)
{
    ScopedFont font(FontFamily::Bold, size);
    colored_text(text, color);
}

void sized_text(std::string_view value, float size, Rgba color)
{
    ScopedFont font(FontFamily::Proportional, size);
    colored_text(value, color);
}

bool sidebar_button(const char* caption, bool enabled)
{
    return button("", caption, plain_look(), enabled).clicked;
}

// The toolkit's square is the inset fill, which vanishes on the property box's fill.
bool checkbox(const char* label, bool* value)
{
    // A label ends before the row's edge (the scroll bar's, when one shows); its id stays the
    // whole label.
    std::string shown = label;
    if (!shown.starts_with("##"))
        shown = fit_text(label, row_available_width() - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemInnerSpacing.x) +
                "###" + label;
    const bool changed = ImGui::Checkbox(shown.c_str(), value);
    const ImVec2 min = ImGui::GetItemRectMin();
    const float side = ImGui::GetFrameHeight();
    ImGui::GetWindowDrawList()->AddRect(min, ImVec2(min.x + side, min.y + side), to_imgui(palette::soft_outline),
                                        ImGui::GetStyle().FrameRounding);
    return changed;
}

bool bounded_text_field(const char* id, std::string& value, float width)
{
    return text_field(id, value, std::min(width, row_available_width()));
}

namespace {

// Text drawn inside a rectangle, clipped to it (combo faces).
void clipped_text(ImDrawList* draw, ImVec2 at, ImVec2 clip_max, std::string_view value, Rgba color)
{
    const ImVec4 clip(at.x, at.y - 2.0f, clip_max.x, clip_max.y);
    draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, to_imgui(color), value.data(),
                  value.data() + value.size(), 0.0f, &clip);
}

} // namespace

bool begin_text_combo(const char* id, std::string_view face, float width)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    width = std::min(width, row_available_width());
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, "", ImGuiComboFlags_None);
    const float arrow = ImGui::GetFrameHeight();
    clipped_text(draw, ImVec2(start.x + style.FramePadding.x, start.y + style.FramePadding.y),
                 ImVec2(start.x + width - arrow, start.y + ImGui::GetFrameHeight()), face, palette::text);
    return open;
}

bool text_selectable(std::string_view value, bool selected)
{
    const ImVec2 size(ImGui::CalcTextSize(value.data(), value.data() + value.size(), false).x, 0.0f);
    const bool clicked = ImGui::Selectable("##entry", selected, 0, size);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetItemRectMin(), to_imgui(palette::text), value.data(),
                                        value.data() + value.size());
    return clicked;
}

BoxLook option_look(bool selected)
{
    return selected ? BoxLook {palette::chip_fill, 1.5f, palette::amber, 6.0f}
                    : BoxLook {palette::card_fill, 1.0f, palette::faint_outline, 6.0f};
}

BoxLook card_look(float rounding) { return {palette::card_fill, 1.0f, palette::faint_outline, rounding}; }

bool frame_click(const ImRect& rect)
{
    ImGui::SetCursorScreenPos(rect.Min);
    return ImGui::InvisibleButton("##frame", rect.GetSize());
}

void claim_width(float width)
{
    ImGui::Dummy(ImVec2(width, 0.0f));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

void align_right(float width)
{
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, row_right() - width), at.y));
}

} // namespace vl::app::ui
