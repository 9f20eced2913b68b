// The previews' input through the real toolkit without a GPU: the mouse is scripted frame by
// frame, so the mapping of the toolkit's press, drag threshold and release onto the preview's
// steps is checked, not only the steps themselves.

#include "../studio_fixture.hpp"
#include "app/preview_logic.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_studio.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

namespace vl::app::ui {
namespace {

class PreviewInput : public testing::Test {
protected:
    PreviewInput() { app_ = fixture_.make_app(); }

    // One frame with one preview filling a 1000 × 600 window at the origin.
    void frame(ImVec2 mouse, bool down, bool vertical = false)
    {
        test::HeadlessImGui::new_frame(ImVec2(1280, 780), mouse, down);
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
    test::HeadlessStudio studio_ {app_};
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

// The whole studio frame, so the window that opens is the real destination editor.
class PreviewInStudio : public testing::Test {
protected:
    PreviewInStudio() { app_ = fixture_.make_app(); }

    void frame(ImVec2 mouse, bool down, std::vector<KeyPress> keys = {}, bool ctrl_shift = false)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl_shift;
        io.KeyShift = ctrl_shift;
        studio_.run_frame(ImVec2(1280, 780), mouse, down, std::move(keys));
    }

    // The main preview's canvas, laid out as the central area lays it out (no notice, no banner).
    Rect canvas() const
    {
        const ImGuiWindow* central = ImGui::FindWindowByName(central_panel_id);
        const ImVec2 start = central->DC.CursorStartPos;
        const ImVec2 avail(central->ContentRegionRect.Max.x - start.x, central->ContentRegionRect.Max.y - start.y);
        const float width = preview_row_widths(avail.x, app_->config.output.enable_vertical_canvas).main;
        return fit_canvas({start.x, start.y, start.x + width, start.y + preview_host_height(avail.y)}, false);
    }
    ImVec2 at(float x, float y) const
    {
        const Rect c = canvas();
        return {c.left + x * c.width(), c.top + y * c.height()};
    }
    core::SourceItem& bar() { return app_->config.scenes[0].sources[2]; }
    bool idle() const { return std::holds_alternative<preview_drag::Idle>(app_->preview_drag); }

    test::StudioFixture fixture_;
    std::unique_ptr<StudioApp> app_;
    test::HeadlessStudio studio_ {app_};
};

TEST_F(PreviewInStudio, AWindowOpeningDuringADragEndsItOnce)
{
    frame(ImVec2(-1, -1), false);
    frame(ImVec2(-1, -1), false);
    const ImVec2 p = at(0.1f, 0.9f); // inside the text bar
    frame(p, false);
    frame(p, true);
    const ImVec2 q(p.x + 40, p.y - 30);
    frame(q, true);
    ASSERT_NE(bar().x, 0.02f) << "the drag never started";

    // Ctrl+Shift+L with the channel lacking its key: the editor opens over the held drag.
    frame(q, true, {{Key::L, false}}, true);
    ASSERT_TRUE(app_->destination_form.open);
    frame(q, true);
    frame(q, false); // the release goes to the editor, not to the preview
    EXPECT_TRUE(idle());
    EXPECT_EQ(fixture_.saves, 1);

    // The editor closed and its notice gone, so the preview is back where it was.
    app_->destination_form.open = false;
    app_->notice.text.reset();
    frame(ImVec2(-1, -1), false);
    const core::SourceItem moved = bar();
    // A press and drag on the locked screen alone: nothing moves, nothing more is saved.
    const ImVec2 empty = at(0.4f, 0.3f);
    frame(empty, false);
    frame(empty, true);
    frame(ImVec2(empty.x + 120, empty.y - 80), true);
    frame(ImVec2(empty.x + 120, empty.y - 80), false);
    EXPECT_EQ(bar(), moved);
    EXPECT_TRUE(idle());
    EXPECT_EQ(fixture_.saves, 1);
}

} // namespace
} // namespace vl::app::ui
