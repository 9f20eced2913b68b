// The drawing helpers in a headless toolkit frame: a scripted mouse clicks them, the draw data
// shows what they painted.

#include "app/ui/font_bank.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/support/headless_imgui.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

namespace vl::app::ui {
namespace {

class Widgets : public testing::Test {
protected:
    test::HeadlessImGui imgui_;

    // One frame with the body inside a plain window at the origin.
    void frame(ImVec2 mouse, bool down, const std::function<void()>& body)
    {
        test::HeadlessImGui::new_frame(ImVec2(400, 200), mouse, down);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 200));
        ImGui::Begin("prueba", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
    }

    // Presses and releases the mouse at `at`; the result of the frame that released it.
    WidgetResult click(ImVec2 at, const std::function<WidgetResult()>& widget)
    {
        WidgetResult result;
        frame(at, false, [&] { widget(); });
        frame(at, true, [&] { widget(); });
        frame(at, false, [&] { result = widget(); });
        return result;
    }

    // Whether any vertex of the frame has this colour.
    static bool painted(Rgba colour)
    {
        const ImDrawData* data = ImGui::GetDrawData();
        for (int n = 0; n < data->CmdListsCount; ++n)
            for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer)
                if (v.col == to_imgui(colour))
                    return true;
        return false;
    }
};

TEST_F(Widgets, BrandButtonClicksAndShowsItsHoverLook)
{
    const ImVec2 inside(40, 30);
    auto button = [] { return brand_button("Transmitir", palette::amber, palette::amber_hover, palette::dark, false); };
    EXPECT_TRUE(click(inside, button).clicked);
    frame(inside, false, [&] { button(); });
    EXPECT_TRUE(painted(palette::amber_hover));
    EXPECT_TRUE(painted(palette::text)); // the 1.5 light border while hovered
    frame(ImVec2(390, 190), false, [&] { button(); });
    EXPECT_TRUE(painted(palette::amber));
    EXPECT_FALSE(painted(palette::amber_hover));
    // Not wide: 32 high; wide: the available width by 38.
    ImVec2 narrow, wide;
    frame(ImVec2(-1, -1), false, [&] {
        button();
        narrow = ImGui::GetItemRectSize();
        brand_button("Transmitir", palette::amber, palette::amber_hover, palette::dark, true);
        wide = ImGui::GetItemRectSize();
    });
    EXPECT_EQ(narrow.y, 32.0f);
    EXPECT_EQ(wide.y, 38.0f);
    EXPECT_EQ(wide.x, 400.0f - 2 * 16.0f);
}

TEST_F(Widgets, DisabledButtonNeverClicks)
{
    EXPECT_FALSE(click(ImVec2(30, 30), [] { return themed_button("Buscar", false); }).clicked);
    EXPECT_TRUE(click(ImVec2(30, 30), [] { return themed_button("Buscar", true); }).clicked);
}

TEST_F(Widgets, CaptionsAreShownAsTheyStand)
{
    // A "##" would hide the rest of a label, a "%" would reach a format: neither may here.
    for (const char* caption : {"Escena ##2", "100% listo"}) {
        ImVec2 size, expected;
        frame(ImVec2(-1, -1), false, [&] {
            themed_button(caption);
            size = ImGui::GetItemRectSize();
            expected = ImGui::CalcTextSize(caption);
        });
        EXPECT_EQ(size.x, expected.x + 2 * studio_theme().button_padding.x) << caption;
    }
}

TEST_F(Widgets, BoldLabelOnIsGreen)
{
    frame(ImVec2(-1, -1), false, [] { bold_label("Cam", true); });
    EXPECT_TRUE(painted(palette::green));
    frame(ImVec2(-1, -1), false, [] { bold_label("Cam", false); });
    EXPECT_FALSE(painted(palette::green));
    EXPECT_TRUE(painted(palette::chip_fill));
}

} // namespace
} // namespace vl::app::ui
