// One whole frame of the studio through the toolkit without a GPU: the atlas is built, the
// display size, time step and mouse are scripted, and the draw data is inspected.

#include "../fake_frame_ui.hpp"
#include "../studio_fixture.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/painter.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_studio.hpp"

#include "app/text_format.hpp"
#include "app/ui/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <set>
#include <string>
#include <vector>

// ImVec2 lives in the global namespace; its comparison must too, for the test macros to find it.
inline bool operator==(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& operator<<(std::ostream& out, ImVec2 v) { return out << "(" << v.x << ", " << v.y << ")"; }

namespace vl::app::ui {
namespace {

class HeadlessFrame : public testing::Test {
protected:
    HeadlessFrame() { app_ = fixture_.make_app(); }

    // One frame at the given size; returns the draw data.
    ImDrawData& run_frame(ImVec2 size, ImVec2 mouse = ImVec2(-1, -1), bool down = false)
    {
        return studio_.run_frame(size, mouse, down);
    }

    test::StudioFixture fixture_;
    std::unique_ptr<StudioApp> app_;
    test::HeadlessStudio studio_ {app_};
};

ImRect window_rect(const char* name)
{
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window ? ImRect(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y)) : ImRect();
}

TEST_F(HeadlessFrame, PanelsTileTheWindowInOrder)
{
    // The first frame measures the bars; the second is laid out with their heights.
    run_frame(ImVec2(1280, 780), ImVec2(640, 400));
    run_frame(ImVec2(1280, 780), ImVec2(640, 400));
    const ImRect top = window_rect(top_panel_id);
    const ImRect bottom = window_rect(bottom_panel_id);
    const ImRect side = window_rect(side_panel_id);
    const ImRect centre = window_rect(central_panel_id);
    EXPECT_EQ(top.Min, ImVec2(0, 0));
    EXPECT_EQ(top.Max.x, 1280);
    // Each bar is as high as what it holds (at least 20): the header's stripes and brand line fit.
    EXPECT_EQ(top.GetHeight(), std::max(20.0f, ImGui::FindWindowByName(top_panel_id)->ContentSize.y));
    EXPECT_GT(top.GetHeight(), 3 + 19);
    EXPECT_EQ(bottom.GetHeight(), std::max(20.0f, ImGui::FindWindowByName(bottom_panel_id)->ContentSize.y + 10));
    EXPECT_EQ(bottom.Max, ImVec2(1280, 780));
    EXPECT_EQ(side.Min, ImVec2(1280 - 295, top.Max.y));
    EXPECT_EQ(side.Max, ImVec2(1280, bottom.Min.y));
    EXPECT_EQ(centre.Min, ImVec2(0, top.Max.y));
    EXPECT_EQ(centre.Max, ImVec2(1280 - 295, bottom.Min.y));
    // The layout holds still from one frame to the next.
    run_frame(ImVec2(1280, 780), ImVec2(640, 400));
    EXPECT_EQ(window_rect(top_panel_id).Max.y, top.Max.y);
    EXPECT_EQ(window_rect(bottom_panel_id).Min.y, bottom.Min.y);
}

TEST_F(HeadlessFrame, NoVertexWithoutAlphaKeepsItsColour)
{
    app_->notice.text = "Transmisión en vivo — señal ñ…";
    app_->notice.color = notice_color::success;
    app_->cms_connect.open = true; // a rounded window: its fill has an anti-aliased fringe
    run_frame(ImVec2(1280, 780));
    ImDrawData& data = run_frame(ImVec2(1280, 780), ImVec2(100, 100));
    size_t transparent_with_colour = 0;
    size_t vertices = 0;
    for (int n = 0; n < data.CmdListsCount; ++n)
        for (const ImDrawVert& v : data.CmdLists[n]->VtxBuffer) {
            ++vertices;
            if ((v.col & IM_COL32_A_MASK) == 0 && (v.col & ~IM_COL32_A_MASK) != 0)
                ++transparent_with_colour;
        }
    ASSERT_GT(vertices, 0u);
    // The toolkit's anti-aliased fringe does leave them: the painter must clear them.
    EXPECT_GT(transparent_with_colour, 0u);
    clear_transparent_vertices(data);
    for (int n = 0; n < data.CmdListsCount; ++n)
        for (const ImDrawVert& v : data.CmdLists[n]->VtxBuffer)
            if ((v.col & IM_COL32_A_MASK) == 0) {
                ASSERT_EQ(v.col, 0u);
            }
}

TEST_F(HeadlessFrame, FontChainsCoverSpanishTextAndTheFallbackGlyphs)
{
    // Ж, U+FFFD and the arrow come from the fallback (fonts-dejavu-core, one of the studio's packages).
    for (FontFamily family : {FontFamily::Proportional, FontFamily::Semibold, FontFamily::Bold, FontFamily::Extrabold}) {
        ImFont* font = font_bank().font(family, 12.0f);
        for (ImWchar c : {ImWchar(u'ñ'), ImWchar(u'á'), ImWchar(u'É'), ImWchar(u'¿'), ImWchar(0x2014), ImWchar(0x2026),
                          ImWchar(0xFFFD), ImWchar(u'Ж'), ImWchar(0x2192)})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << static_cast<int>(family) << " U+" << std::hex << c;
    }
    EXPECT_EQ(font_bank().font(FontFamily::Bold, 10.5f)->FontSize, 10.5f);
    EXPECT_EQ(font_bank().font(FontFamily::Extrabold, 19.0f)->FontSize, 19.0f);
}

// The clickable items along one row of the window, left to right: each toolkit id with the
// first and last x the mouse hovers it at.
struct Span {
    ImGuiID id;
    float first, last;
};

class ControlBar : public HeadlessFrame {
protected:
    void use_scenes(size_t count)
    {
        core::Scene model = app_->config.scenes.at(0);
        app_->config.scenes.resize(std::min(count, app_->config.scenes.size()));
        while (app_->config.scenes.size() < count) {
            core::Scene scene = model;
            scene.name = "Escena " + std::to_string(app_->config.scenes.size() + 1);
            app_->config.scenes.push_back(scene);
        }
        app_->config.active_scene_index = 0;
    }

    // The bar's row runs through the middle of "Transmitir", the last item at its right end.
    std::vector<Span> control_bar_items(ImVec2 size)
    {
        run_frame(size);
        run_frame(size);
        const ImRect centre = window_rect(central_panel_id);
        const float x = centre.Max.x - 16 - 12 - 8;
        float top = -1, bottom = -1;
        for (float y = centre.Max.y - 1; y > centre.Max.y - 90; y -= 1) {
            run_frame(size, ImVec2(x, y));
            const bool hovered = ImGui::GetCurrentContext()->HoveredId != 0;
            if (hovered && bottom < 0)
                bottom = y;
            if (hovered)
                top = y;
            else if (bottom >= 0)
                break;
        }
        EXPECT_GE(bottom, 0) << "no \"Transmitir\" at the bar's right end";
        const float middle = (top + bottom) / 2;
        row_y_ = middle;
        std::vector<Span> spans;
        for (float at = centre.Min.x; at < centre.Max.x; at += 1) {
            run_frame(size, ImVec2(at, middle));
            const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
            if (id == 0)
                continue;
            if (!spans.empty() && spans.back().id == id && spans.back().last == at - 1)
                spans.back().last = at;
            else
                spans.push_back({id, at, at});
        }
        return spans;
    }
    float row_y_ = 0;
};

TEST_F(ControlBar, EveryControlIsInsideTheWindowAndApartAtTheMinimumSize)
{
    use_scenes(6);
    const ImVec2 size(1020, 640);
    const std::vector<Span> spans = control_bar_items(size);
    // Six scenes, "Cam", "Pleca", "9:16", "Grabar" and "Transmitir", in that order.
    ASSERT_EQ(spans.size(), 11u);
    std::set<ImGuiID> ids;
    for (size_t i = 0; i < spans.size(); ++i) {
        ids.insert(spans[i].id);
        EXPECT_GE(spans[i].last - spans[i].first, 20) << "item " << i << " is barely showing";
        EXPECT_LT(spans[i].last, window_rect(central_panel_id).Max.x) << "item " << i;
        if (i > 0) {
            EXPECT_GT(spans[i].first, spans[i - 1].last + 1) << "items " << i - 1 << " and " << i << " touch";
        }
    }
    EXPECT_EQ(ids.size(), spans.size()) << "an item is split by another lying over it";
    // A narrowed scene button still answers its click.
    const ImVec2 fifth((spans[4].first + spans[4].last) / 2, row_y_);
    run_frame(size, fifth);
    run_frame(size, fifth, true);
    run_frame(size, fifth);
    EXPECT_EQ(app_->config.active_scene_index, 4u);
}

TEST_F(ControlBar, SceneButtonsKeepTheirWidthAtTheDefaultSize)
{
    use_scenes(5);
    const std::vector<Span> spans = control_bar_items(ImVec2(1280, 780));
    ASSERT_EQ(spans.size(), 10u);
    ImFont* font = font_bank().font(FontFamily::Bold, 12.0f);
    for (size_t i = 0; i < 5; ++i) {
        const std::string caption = truncate_chars(app_->config.scenes[i].name, 16);
        const float text = std::ceil(font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, caption.c_str()).x);
        EXPECT_NEAR(spans[i].last - spans[i].first + 1, text + 2 * studio_theme().button_padding.x, 1.0f) << caption;
    }
}

} // namespace
} // namespace vl::app::ui
