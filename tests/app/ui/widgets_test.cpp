// The drawing helpers in a headless toolkit frame: a scripted mouse clicks them, the draw data
// shows what they painted.

#include "app/ui/font_bank.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/support/headless_imgui.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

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
    auto button = [] { return brand_button("live", "Transmitir", palette::amber, palette::amber_hover, palette::dark, false); };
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
        brand_button("wide", "Transmitir", palette::amber, palette::amber_hover, palette::dark, true);
        wide = ImGui::GetItemRectSize();
    });
    EXPECT_EQ(narrow.y, 32.0f);
    EXPECT_EQ(wide.y, 38.0f);
    EXPECT_EQ(wide.x, 400.0f - 2 * 16.0f);
}

TEST_F(Widgets, DisabledButtonNeverClicks)
{
    EXPECT_FALSE(click(ImVec2(30, 30), [] { return button("", "Buscar", plain_look(), false); }).clicked);
    EXPECT_TRUE(click(ImVec2(30, 30), [] { return button("", "Buscar", plain_look(), true); }).clicked);
}

TEST_F(Widgets, CaptionsAreShownAsTheyStand)
{
    // A "##" would hide the rest of a label, a "%" would reach a format: neither may here.
    for (const char* caption : {"Escena ##2", "100% listo"}) {
        ImVec2 size, expected;
        frame(ImVec2(-1, -1), false, [&] {
            button("", caption, plain_look());
            size = ImGui::GetItemRectSize();
            expected = ImGui::CalcTextSize(caption);
        });
        EXPECT_EQ(size.x, expected.x + 2 * studio_theme().button_padding.x) << caption;
    }
}

TEST_F(Widgets, BoldLabelOnIsGreen)
{
    frame(ImVec2(-1, -1), false, [] { bold_label("cam", "Cam", true); });
    EXPECT_TRUE(painted(palette::green));
    frame(ImVec2(-1, -1), false, [] { bold_label("cam", "Cam", false); });
    EXPECT_FALSE(painted(palette::green));
    EXPECT_TRUE(painted(palette::chip_fill));
}

TEST_F(Widgets, TwoButtonsInOneScopeEachGetTheirOwnClick)
{
    // Drawn side by side without a PushID of their own, as the notice bar's were.
    WidgetResult open, close;
    float close_x = 0;
    auto pair = [&] {
        open = button("", "Abrir carpeta", plain_look());
        ImGui::SameLine();
        close = button("", "X", plain_look());
        close_x = ImGui::GetItemRectMin().x + 4;
    };
    frame(ImVec2(-1, -1), false, pair);
    const ImVec2 at(close_x, 30);
    frame(at, false, pair);
    frame(at, true, pair);
    frame(at, false, pair);
    EXPECT_TRUE(close.clicked);
    EXPECT_FALSE(open.clicked);
    frame(ImVec2(30, 30), false, pair);
    frame(ImVec2(30, 30), true, pair);
    frame(ImVec2(30, 30), false, pair);
    EXPECT_TRUE(open.clicked);
    EXPECT_FALSE(close.clicked);
}

TEST_F(Widgets, AVerticalSpaceIsExactlyItsHeight)
{
    struct Case {
        const char* name;
        std::function<void()> before; // what stands above the measured spaces
        std::vector<float> spaces;
        float expected; // from the bottom of what stands above to the next item's top
    };
    const std::vector<Case> cases {
        {"after an item", [] { ImGui::Button("arriba"); }, {10}, 10},
        {"smaller than the item spacing", [] { ImGui::Button("arriba"); }, {4}, 4},
        {"zero", [] { ImGui::Button("arriba"); }, {0}, 0},
        {"two in a row add up", [] { ImGui::Button("arriba"); }, {5, 12}, 17},
        {"after a row of two", [] { ImGui::Button("a"); ImGui::SameLine(); ImGui::Button("b"); }, {6}, 6},
        {"at the top of a group", [] { ImGui::BeginGroup(); }, {8}, 8},
    };
    for (const Case& c : cases) {
        float above = 0, below = 0;
        frame(ImVec2(-1, -1), false, [&] {
            c.before();
            above = c.name == std::string("at the top of a group") ? ImGui::GetCursorScreenPos().y
                                                                    : ImGui::GetItemRectMax().y;
            for (float space : c.spaces)
                vertical_space(space);
            ImGui::Button("abajo");
            below = ImGui::GetItemRectMin().y;
            if (c.name == std::string("at the top of a group"))
                ImGui::EndGroup();
        });
        EXPECT_EQ(below - above, c.expected) << c.name;
    }
    // A frame whose contents end in a space keeps it inside: the frame's bottom lies the space
    // and its margin below the last item.
    float last = 0, frame_bottom = 0;
    frame(ImVec2(-1, -1), false, [&] {
        {
            FramedBox box({palette::card_fill, 1, palette::faint_outline, 7}, BoxMargins::even(10, 10));
            ImGui::Button("dentro");
            last = ImGui::GetItemRectMax().y;
            vertical_space(4);
        }
        frame_bottom = ImGui::GetItemRectMax().y;
    });
    EXPECT_EQ(frame_bottom - last, 4 + 10);
}

TEST_F(Widgets, FittedTextEndsInAnEllipsisInsideItsRoom)
{
    frame(ImVec2(-1, -1), false, [] {
        const std::string short_name = "Canal";
        EXPECT_EQ(fit_text(short_name, ImGui::CalcTextSize(short_name.c_str()).x), short_name);
        std::string long_name;
        for (int i = 0; i < 60; ++i)
            long_name += "Ñandú"; // two-byte characters: a cut must not split one
        for (float room : {40.0f, 120.0f, 333.0f}) {
            const std::string fitted = fit_text(long_name, room);
            ASSERT_TRUE(fitted.ends_with("\xE2\x80\xA6")) << room;
            EXPECT_LE(ImGui::CalcTextSize(fitted.c_str()).x, room) << room;
            EXPECT_GT(ImGui::CalcTextSize(fitted.c_str()).x, room - 20) << room;
            const std::string kept = fitted.substr(0, fitted.size() - 3);
            EXPECT_EQ(long_name.compare(0, kept.size(), kept), 0) << room;
            EXPECT_NE(static_cast<unsigned char>(long_name[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
        }
        // A cut at a blank leaves no blank before the ellipsis; no room at all leaves nothing.
        const std::string words = fit_text("Mi canal de prueba con un nombre muy largo", 60);
        EXPECT_EQ(words.find(" \xE2\x80\xA6"), std::string::npos) << words;
        EXPECT_EQ(fit_text(long_name, 2), "");
    });
}

} // namespace
} // namespace vl::app::ui
