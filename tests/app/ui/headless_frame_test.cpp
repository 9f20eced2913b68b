// One whole frame of the studio through the toolkit without a GPU: the atlas is built, the
// display size, time step and mouse are scripted, and the draw data is inspected.

#include "../fake_frame_ui.hpp"
#include "../studio_fixture.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/painter.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_imgui.hpp"
#include "app/ui/texture_store.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

// ImVec2 lives in the global namespace; its comparison must too, for the test macros to find it.
inline bool operator==(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& operator<<(std::ostream& out, ImVec2 v) { return out << "(" << v.x << ", " << v.y << ")"; }

namespace vl::app::ui {
namespace {

class HeadlessFrame : public testing::Test {
protected:
    test::HeadlessImGui imgui_; // first member: the app is released while the context lives
    HeadlessFrame()
    {
        app_ = fixture_.make_app();
    }
    ~HeadlessFrame() override
    {
        app_->release_textures(frame_);
        app_.reset();
    }

    // One frame at the given size; returns the draw data.
    ImDrawData& run_frame(ImVec2 size, ImVec2 mouse = ImVec2(-1, -1))
    {
        test::HeadlessImGui::new_frame(size, mouse);
        frame_.begin_frame({}, {});
        app_->update(frame_);
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

    test::StudioFixture fixture_;
    HeadlessTextureStore textures_;
    StudioFrame frame_ {textures_};
    std::unique_ptr<StudioApp> app_;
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

} // namespace
} // namespace vl::app::ui
