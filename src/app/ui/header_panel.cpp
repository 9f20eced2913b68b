// The header: the brand stripes, the brand mark, the "EN VIVO" and "REC" pills with their timers,
// and the update prompt at the right end.

#include "app/live_controls.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace vl::app::ui {

namespace {

constexpr Rgba no_fill {0, 0, 0, 0};

// A pill: a small framed caption.
void pill(std::string_view caption, Rgba fill, float border_width, Rgba border, Rgba caption_color)
{
    FramedBox frame({fill, border_width, border, 4}, BoxMargins::even(7, 3));
    caption_label(caption, caption_color);
}

// The REC pill; once a write of the recording has failed, its size stands on the error colour.
void rec_pill_body(const RecPill& rec)
{
    FramedBox frame({palette::chip_fill, 1, palette::red, 4}, BoxMargins::even(7, 3));
    caption_label(rec.time, palette::red);
    if (!rec.size_failed) {
        ImGui::SameLine(0, 0);
        caption_label(rec.size, palette::red);
        return;
    }
    ImGui::SameLine(0, 3);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImVec2 size;
    {
        ScopedFont font(FontFamily::Bold, 10.5f);
        size = ImGui::CalcTextSize(rec.size.data(), rec.size.data() + rec.size.size());
    }
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x - 3, at.y - 1), ImVec2(at.x + size.x + 3, at.y + size.y + 1),
                                              to_imgui(notice_color::error), 2);
    caption_label(rec.size, palette::text);
}

void draw_brand_mark()
{
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(30, 30));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    auto at = [&](float x, float y) { return ImVec2(o.x + x, o.y + y); };
    draw->AddRectFilled(at(0, 0), at(30, 30), to_imgui(palette::dark), 5);
    draw->AddRect(at(2.946f, 5.089f), at(27.054f, 24.911f), to_imgui(palette::text), 5, 0, 2.786f);
    draw->AddRectFilled(at(7.768f, 8.571f), at(11.518f, 21.429f), to_imgui(palette::amber), 1);
    draw->AddRectFilled(at(12.321f, 10.286f), at(16.071f, 19.714f), to_imgui(palette::green), 1);
    draw->AddRectFilled(at(16.875f, 12.000f), at(20.625f, 18.000f), to_imgui(palette::red), 1);
    draw->AddRectFilled(at(21.429f, 13.607f), at(24.214f, 16.393f), to_imgui(palette::blue), 1);

    // The row's items are centred on the 30-point mark.
    auto centred = [&](float height) {
        ImGui::SameLine();
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, o.y + (30 - height) * 0.5f));
    };
    {
        ScopedFont font(FontFamily::Extrabold, 19.0f);
        centred(ImGui::GetTextLineHeight());
        colored_text("vintralume", palette::text);
    }
    ScopedFont caption(FontFamily::Bold, 10.5f);
    centred(ImGui::GetTextLineHeight() + 6);
    pill("STUDIO", palette::chip_fill, 1, palette::soft_outline, palette::muted_text);
    ImGui::PopStyleVar();
}

void draw_live_header(StudioApp& app, float right_edge)
{
    const float row_top = ImGui::GetCursorScreenPos().y;
    ImGui::BeginGroup();
    draw_brand_mark();
    ImGui::EndGroup();
    ImGui::SameLine(0, 10);

    const auto now = app.services.clock->now();
    float pill_height = 0;
    {
        ScopedFont caption(FontFamily::Bold, 10.5f);
        pill_height = ImGui::GetTextLineHeight() + 6;
    }
    const float pill_top = row_top + (30 - pill_height) * 0.5f;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float row_reach = window->DC.CursorMaxPos.y;
    if (app.live()) {
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, pill_top));
        pill(live_pill_text(app, now), palette::red, 0, no_fill, palette::text);
        ImGui::SameLine();
    }
    if (app.recording()) {
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, pill_top));
        rec_pill_body(rec_pill(app, now));
        ImGui::SameLine();
    }
    // The pills are lower than the brand mark and centred on it: the row keeps its height, so
    // the window does not shift when live or recording starts or stops.
    window->DC.CursorMaxPos.y = row_reach;
    // The update prompt sits at the right end of the row, centred on it: placed by the size it
    // took last frame (one frame late when it changes, like the bars' heights).
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID width_id = ImGui::GetID("update_prompt_width");
    const ImGuiID height_id = ImGui::GetID("update_prompt_height");
    const float width = storage->GetFloat(width_id, 0.0f);
    const float height = storage->GetFloat(height_id, 0.0f);
    const float x = std::max(ImGui::GetCursorScreenPos().x, right_edge - width);
    ImGui::SetCursorScreenPos(ImVec2(x, height > 0.0f ? row_top + std::max(0.0f, (30 - height) * 0.5f) : row_top));
    const ImVec2 reached = window->DC.CursorMaxPos;
    ImGui::BeginGroup();
    draw_header_update_prompt(app);
    ImGui::EndGroup();
    const ImVec2 size = ImGui::GetItemRectSize();
    // No prompt this frame: its empty group must not make the header taller.
    if (size.x <= 0.0f || size.y <= 0.0f)
        window->DC.CursorMaxPos = reached;
    storage->SetFloat(width_id, size.x);
    storage->SetFloat(height_id, size.y);
}

} // namespace

void header_panel_body(StudioApp& app)
{
    paint_brand_stripes(3.0f);
    // Stripes and the row touch; the row's frame brings its own margins.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    FramedBox frame({no_fill, 0, no_fill, 0}, BoxMargins::even(14, 8), ImGui::GetContentRegionAvail().x);
    draw_live_header(app, ImGui::GetCursorScreenPos().x + frame.inner_width());
}

} // namespace vl::app::ui
