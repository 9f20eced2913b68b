// The previews' input through the real toolkit without a GPU: the mouse is scripted frame by
// frame, so the mapping of the toolkit's press, drag threshold and release onto the preview's
// steps is checked, not only the steps themselves.

#include "../studio_fixture.hpp"
#include "app/preview_logic.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/runner.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>

namespace vl::app::ui {
namespace {

class PreviewInput : public testing::Test {
protected:
    PreviewInput()
    {
        ImGui::CreateContext();
        install_fonts_and_theme();
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t {1}));
        app_ = fixture_.make_app();
    }
    ~PreviewInput() override
    {
        app_.reset();
        ImGui::DestroyContext();
    }

    // One frame with one preview filling a 1000 × 600 window at the origin.
    void frame(ImVec2 mouse, bool down, bool vertical = false)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 780);
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1000, 600));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("preview_test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        draw_preview(*app_, 1000, 600, vertical);
        ImGui::End();
        ImGui::PopStyleVar();
        ImGui::Render();
    }

    Rect canvas(bool vertical = false) const { return fit_canvas({0, 0, 1000, 600}, vertical); }
    ImVec2 bar_centre(bool vertical = false) const
    {
        const Vec2 c = normalized_rect_to_screen(canvas(vertical), app_->config.scenes[0].sources[2]).centre();
        return {c.x, c.y};
    }
    core::SourceItem& bar() { return app_->config.scenes[0].sources[2]; }

    test::StudioFixture fixture_;
    std::unique_ptr<StudioApp> app_;
};

TEST_F(PreviewInput, DragPastTheThresholdMovesByThePointersWholeTravel)
{
    const ImVec2 p = bar_centre();
    frame(p, false);
    frame(p, true);
    frame(ImVec2(p.x + 3, p.y), true); // within the drag threshold: still a press
    EXPECT_FLOAT_EQ(bar().x, 0.02f);
    frame(ImVec2(p.x + 40, p.y - 30), true);
    EXPECT_NEAR(bar().x, 0.02f + 40 / canvas().width(), 1e-5);
    EXPECT_NEAR(bar().y, 0.85f - 30 / canvas().height(), 1e-5);
    EXPECT_EQ(fixture_.saves, 0);
    frame(ImVec2(p.x + 40, p.y - 30), false);
    EXPECT_EQ(fixture_.saves, 1);
    EXPECT_TRUE(std::holds_alternative<preview_drag::Idle>(app_->preview_drag));
    EXPECT_EQ(app_->selected_source, 2u);

    // A click elsewhere on the canvas (the locked screen only) clears the selection, saves nothing.
    frame(ImVec2(500, 100), true);
    frame(ImVec2(500, 100), false);
    EXPECT_EQ(app_->selected_source, std::nullopt);
    EXPECT_EQ(fixture_.saves, 1);
}

TEST_F(PreviewInput, LostPointerNeverSnapsTheSource)
{
    const core::SourceItem before = bar();
    const ImVec2 p = bar_centre();
    frame(p, false);
    frame(p, true);
    frame(ImVec2(-FLT_MAX, -FLT_MAX), true);
    frame(ImVec2(-FLT_MAX, -FLT_MAX), true);
    frame(ImVec2(-FLT_MAX, -FLT_MAX), false);
    EXPECT_EQ(bar(), before);
    EXPECT_EQ(fixture_.saves, 0);
}

TEST_F(PreviewInput, VerticalPreviewTakesNoInput)
{
    const core::SourceItem before = bar();
    const ImVec2 p = bar_centre(true);
    frame(p, false, true);
    frame(p, true, true);
    frame(ImVec2(p.x + 40, p.y - 30), true, true);
    frame(ImVec2(p.x + 40, p.y - 30), false, true);
    EXPECT_EQ(bar(), before);
    EXPECT_EQ(app_->selected_source, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<preview_drag::Idle>(app_->preview_drag));
    EXPECT_EQ(fixture_.saves, 0);
}

} // namespace
} // namespace vl::app::ui
