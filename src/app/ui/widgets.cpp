/*
 * Draws the window's buttons, boxes, bars and text by painting into the current window's draw
 * list, with toolkit items underneath that take up the space and the input. A button's look is a
 * plain value built beforehand, from which `button` picks the fill and stroke of the current
 * state. Sized boxes share one entry in the window's storage, the right edge that `row_right`
 * reads; each replaces it and later puts the former value back, so nested boxes must end in the
 * reverse order of their start. The helpers work from the current cursor, font or last item, so
 * their results depend on where they are called.
 */
#include "app/ui/widgets.hpp"

#include "app/ui/font_bank.hpp"
#include "app/ui/theme.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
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
        // At width 400 the second stripe runs from 100 to 200.5, and the third is then painted
        // over it from 200.
        const float x1 = origin.x + width * static_cast<float>(i + 1) / 4.0f + 0.5f;
        draw->AddRectFilled(ImVec2(x0, origin.y), ImVec2(x1, origin.y + height), to_imgui(palette::brand_stripes[i]));
    }
    // Painting does not move the cursor; this dummy reserves the stripes' area so the next item
    // falls below them.
    ImGui::Dummy(ImVec2(width, height));
}

// Call it directly after the item, since the rectangle and the state are those of the last item
// added. Active is tested before hovered because a held item is usually hovered too.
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

// An invisible toolkit button takes the input and the space, then the fill, border and caption are
// painted over its rectangle. That keeps the caption out of the toolkit's label parsing.
WidgetResult button(std::string_view id, std::string_view caption, const ButtonLook& look, bool enabled)
{
    ScopedFont font(look.family, look.font_size);
    const StudioTheme& theme = studio_theme();
    const char* begin = caption.data();
    const char* end = begin + caption.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);
    const ImVec2 padding = theme.button_padding;
    // The minimum applies per axis: text 50 by 14 with padding 12 and 7 gives 74 by 28, and a
    // minimum of 0 by 32 makes it 74 by 32. The padding also keeps the size above zero for an
    // empty caption, which `InvisibleButton` requires.
    const ImVec2 size(std::max(look.min_size.x, text_size.x + 2 * padding.x),
                      std::max(look.min_size.y, text_size.y + 2 * padding.y));
    WidgetResult result;
    if (!id.empty())
        ImGui::PushID(id.data(), id.data() + id.size());
    // Named by its caption too: two buttons side by side in one scope are two buttons.
    // (an empty range would be read as a zero-terminated text)
    if (caption.empty())
        ImGui::PushID("");
    else
        ImGui::PushID(begin, end);
    // Added even when disabled, so the layout does not shift as a button is switched on or off;
    // its input is discarded below.
    const bool clicked = ImGui::InvisibleButton("##button", size);
    ImGui::PopID();
    // Must repeat the test made at the push, or the id stack goes out of balance.
    if (!id.empty())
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
    // Disabled comes first, then held, then hovered: a button being held normally counts as
    // hovered as well and must show its active look.
    const Rgba fill = !enabled ? theme.non_interactive.fill : active ? look.active_fill : hovered ? look.hover_fill : look.fill;
    const Stroke stroke = !enabled ? Stroke {theme.non_interactive.stroke_width, theme.non_interactive.stroke}
                          : active ? look.active
                          : hovered ? look.hover
                                    : look.rest;
    draw->AddRectFilled(min, max, to_imgui(fill), look.rounding);
    if (stroke.width > 0.0f)
        draw->AddRect(min, max, to_imgui(stroke.colour), look.rounding, 0, stroke.width);
    // Centres the caption; where no minimum size applies, this offset is just the padding.
    const ImVec2 at(min.x + (size.x - text_size.x) * 0.5f, min.y + (size.y - text_size.y) * 0.5f);
    draw->AddText(at, to_imgui(enabled ? look.caption : palette::muted_text), begin, end);
    return result;
}

// Repeats the size formula of `button`, so callers can place a button before drawing it. The two
// must change together.
ImVec2 button_size(std::string_view caption, FontFamily family, float font_size)
{
    ScopedFont font(family, font_size);
    const ImVec2 text = ImGui::CalcTextSize(caption.data(), caption.data() + caption.size());
    const ImVec2 padding = studio_theme().button_padding;
    return ImVec2(text.x + 2 * padding.x, text.y + 2 * padding.y);
}

ButtonLook filled_look(Rgba fill, Rgba caption, FontFamily family, float font_size, float rounding, ImVec2 min_size)
{
    const StudioTheme& theme = studio_theme();
    ButtonLook look;
    look.family = family;
    look.font_size = font_size;
    look.caption = caption;
    // One fill for all states; a look that should react by fill overrides the other two
    // afterwards, as `plain_look` does.
    look.fill = look.hover_fill = look.active_fill = fill;
    look.rest = {theme.inactive.stroke_width, theme.inactive.stroke};
    look.hover = {theme.hovered.stroke_width, theme.hovered.stroke};
    look.active = {theme.active.stroke_width, theme.active.stroke};
    look.rounding = rounding;
    look.min_size = min_size;
    return look;
}

ButtonLook plain_look(float width)
{
    const StudioTheme& theme = studio_theme();
    ButtonLook look = filled_look(theme.inactive.fill, palette::text, FontFamily::Proportional, default_font_size,
                                  theme.inactive.rounding, ImVec2(width, 0.0f));
    look.hover_fill = theme.hovered.fill;
    look.active_fill = theme.active.fill;
    return look;
}

ButtonLook danger_look()
{
    ButtonLook look = plain_look();
    look.caption = palette::error_text;
    return look;
}

ButtonLook brand_look(Rgba fill, Rgba hover_fill, Rgba caption, bool wide)
{
    ButtonLook look;
    look.family = FontFamily::Bold;
    look.font_size = 13.5f;
    look.caption = caption;
    look.fill = fill;
    look.active_fill = fill;
    look.hover_fill = hover_fill;
    // The resting stroke is not set and keeps its default width 0, so the border appears on hover
    // or press.
    look.hover = {1.5f, palette::text};
    look.active = {studio_theme().active.stroke_width, studio_theme().active.stroke};
    look.rounding = 6.0f;
    // A wide look takes the width available at this moment, so make it where the button will stand
    // rather than keeping it for later.
    look.min_size = wide ? ImVec2(ImGui::GetContentRegionAvail().x, 38.0f) : ImVec2(0.0f, 32.0f);
    return look;
}

ButtonLook chip_look(bool on)
{
    return on ? filled_look(palette::green, palette::dark, FontFamily::Bold, 11.5f, 5.0f)
              : filled_look(palette::chip_fill, palette::muted_text, FontFamily::Bold, 11.5f, 5.0f);
}

// A disabled button still gets the theme's non-interactive stroke, because `button` does not
// consult the look's strokes then.
ButtonLook with_held_border(ButtonLook look, Stroke border)
{
    look.rest = look.hover = look.active = border;
    return look;
}

WidgetResult brand_button(std::string_view id, std::string_view caption, Rgba fill, Rgba hover_fill, Rgba caption_color,
                          bool wide)
{
    return button(id, caption, brand_look(fill, hover_fill, caption_color, wide));
}

WidgetResult bold_label(std::string_view id, std::string_view caption, bool on)
{
    return button(id, caption, chip_look(on));
}

// Opens the tooltip without testing for hover; the caller does that first.
void tooltip_text(std::string_view value)
{
    ImGui::BeginTooltip();
    text(value);
    ImGui::EndTooltip();
}

namespace {

// The innermost sized frame's inner right edge, kept in the window's own storage.
ImGuiID row_right_key() { return ImHashStr("##row_right"); }
// Marks "no sized frame around". No real screen position takes this value, so comparing for
// equality is enough.
constexpr float no_row_right = -FLT_MAX;

} // namespace

float row_right()
{
    const float right = ImGui::GetCurrentWindow()->StateStorage.GetFloat(row_right_key(), no_row_right);
    if (right != no_row_right)
        return right;
    return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

// The floor of 1 keeps the width positive even when the cursor is already at or past the edge.
float row_available_width() { return std::max(1.0f, row_right() - ImGui::GetCursorScreenPos().x); }

FramedBox::FramedBox(const BoxLook& look, BoxMargins margins, float width) : FramedBox(margins, width) { look_ = look; }

// Opens two groups: the inner one measures the contents, the outer one adds the margins so that
// the box counts as a single item outside. The box has its own splitter, which is what lets boxes
// nest within one draw list.
FramedBox::FramedBox(BoxMargins margins, float width) : margins_(margins), width_(width)
{
    // The contents go to the upper channel; the frame is drawn under them once their size is known.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    splitter_.Split(draw, 2);
    splitter_.SetCurrentChannel(draw, 1);
    start_ = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(start_.x + margins.left, start_.y + margins.top));
    ImGui::BeginGroup();
    ImGuiStorage& storage = ImGui::GetCurrentWindow()->StateStorage;
    // Saved before it is replaced, for `finish` to put back. A box that fits its contents leaves
    // the entry alone, so rows inside it still see the enclosing frame's edge.
    outer_right_ = storage.GetFloat(row_right_key(), no_row_right);
    if (width_ > 0.0f) {
        // Kept at 1 or more because the toolkit gives zero and negative item widths a different
        // meaning.
        ImGui::PushItemWidth(std::max(1.0f, inner_width()));
        storage.SetFloat(row_right_key(), inner_right());
    }
}

// Closes the box at the end of its scope unless `finish` was called; with no look given, it uses a
// default one without a border.
FramedBox::~FramedBox()
{
    if (!finished_)
        finish(look_.value_or(BoxLook {}));
}

// Undoes the constructor's steps in reverse. Call it at most once: a second call would end groups
// that this box did not open.
ImRect FramedBox::finish(const BoxLook& look)
{
    finished_ = true;
    if (width_ > 0.0f)
        ImGui::PopItemWidth();
    // The window's storage outlives the frame, so an edge left behind would still be read by later
    // rows outside any box.
    ImGui::GetCurrentWindow()->StateStorage.SetFloat(row_right_key(), outer_right_);
    ImGui::EndGroup();
    // Ending the inner group makes it the last item, so this is the lower right corner of the
    // contents.
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    ImVec2 max(inner_max.x + margins_.right, inner_max.y + margins_.bottom);
    // A sized box keeps its width whatever the contents do: started at 100 with width 300 it ends
    // at 400, even if they reach 420. Otherwise contents ending at 180 with a right margin of 7
    // give 187.
    if (width_ > 0.0f)
        max.x = start_.x + width_;
    // Covers the whole box from its start, so the outer group includes the right and bottom
    // margins and the layout continues below them.
    ImGui::SetCursorScreenPos(start_);
    ImGui::Dummy(ImVec2(max.x - start_.x, max.y - start_.y));
    ImGui::EndGroup();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The lower channel is merged first, which puts the frame under contents that were drawn
    // earlier.
    splitter_.SetCurrentChannel(draw, 0);
    if (look.fill.a > 0)
        draw->AddRectFilled(start_, max, to_imgui(look.fill), look.rounding);
    if (look.border_width > 0.0f)
        draw->AddRect(start_, max, to_imgui(look.border), look.rounding, 0, look.border_width);
    splitter_.Merge(draw);
    return ImRect(start_, max);
}

float FramedBox::inner_width() const { return width_ > 0.0f ? width_ - margins_.left - margins_.right : 0.0f; }

// The filled width is not clamped here, so the caller keeps it between 0 and `width`.
void track_bar(float width, std::optional<float> filled_width, Rgba fill)
{
    // Read before the dummy, which moves the cursor on.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 6.0f)); // shown, never clicked
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, ImVec2(min.x + width, min.y + 6.0f), to_imgui(palette::deep_fill), 3.0f);
    if (filled_width)
        draw->AddRectFilled(min, ImVec2(min.x + *filled_width, min.y + 6.0f), to_imgui(fill), 3.0f);
}

void field_label(std::string_view value)
{
    ScopedFont font(FontFamily::Proportional, 12.0f);
    colored_text(value, palette::muted_text);
}

// With item spacing 8 and an item ending at 100, the cursor stands at 108; a space of 4 takes the
// 8 back and moves it to 104. A following space of 6 finds no spacing to take back and ends at
// 110.
void vertical_space(float height)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    float top = window->DC.CursorPos.y;
    // Right after an item the cursor already stands the item spacing below it; after another
    // space, or at the start of a window or group, it stands on the line's bottom.
    if (top - window->DC.CursorMaxPos.y >= spacing - 0.5f)
        top -= spacing;
    // The maximum must follow the cursor. Otherwise a space as large as the item spacing would
    // look like that spacing to the next call and be taken back instead of added to.
    window->DC.CursorPos.y = top + height;
    // The space belongs to what holds it (a frame ending in one keeps it inside).
    window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

// Measures in the current font, so call it under the same font the result will be drawn with.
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
    // Stops before the first character that would pass `room` and leaves `cut` there; the 0 turns
    // wrapping off. With width 100 and an ellipsis 10 wide, 89 is left for the text.
    ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), room, 0.0f, begin, end, &cut);
    // Drops blanks before the cut so the ellipsis sits against the last word; if nothing remains,
    // the result is the ellipsis alone.
    while (cut > begin && (cut[-1] == ' ' || cut[-1] == '\t'))
        --cut;
    std::string fitted(begin, cut);
    fitted += ellipsis;
    return fitted;
}

// The header's progress chip measures its caption with this same family and size, so a change here
// has to be made there too.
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
