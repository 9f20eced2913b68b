// The update prompts drawn in whole frames of the studio without a GPU, clicked with the
// scripted mouse: the header button at the right end, the banner's colours, the refusals.

#include "../fake_frame_ui.hpp"
#include "../studio_fixture.hpp"
#include "../updater_harness.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_studio.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>

namespace vl::app::ui {
namespace {

class UpdatePromptFrame : public testing::Test {
protected:
    StudioApp& app() { return *harness_.app; }

    ImDrawData& run_frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false)
    {
        return studio_.run_frame(size_, mouse, down);
    }

    void click(ImVec2 at)
    {
        // The first frame places the pointer with the button up, so the second counts as a fresh
        // press. ImGui buttons by default act on the release, which is the third.
        run_frame(at, false);
        run_frame(at, true);
        run_frame(at, false);
    }

    // The box of the vertices of one colour inside `area`.
    static std::optional<ImRect> colour_box(ImDrawData& data, Rgba colour, ImRect area)
    {
        // Colours must match exactly, alpha included. Separate shapes of the same colour within
        // the area merge into one box, so the area has to be narrow enough to hold just the shape
        // sought; with no match the result is empty.
        std::optional<ImRect> box;
        const ImU32 wanted = IM_COL32(colour.r, colour.g, colour.b, colour.a);
        for (int n = 0; n < data.CmdListsCount; ++n)
            for (const ImDrawVert& v : data.CmdLists[n]->VtxBuffer)
                if (v.col == wanted && area.Contains(v.pos)) {
                    if (!box)
                        box = ImRect(v.pos, v.pos);
                    else
                        box->Add(v.pos);
                }
        return box;
    }

    // The right half of the header row, below the brand stripes.
    ImRect header() const { return ImRect(ImVec2(size_.x / 2, 5), ImVec2(size_.x, 60)); }
    // The top band of the central area, where the banner is drawn first.
    static ImRect centre(float height = 40)
    {
        // The window is known to ImGui only once it has been drawn, so a frame must run before
        // this is called.
        const ImGuiWindow* window = ImGui::FindWindowByName(central_panel_id);
        return ImRect(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + height));
    }

    ImVec2 size_ {1280, 780};
    test::UpdaterHarness harness_ {false};
    test::HeadlessStudio studio_ {harness_.app};
};

TEST_F(UpdatePromptFrame, OfferedVersionInHeaderAndBannerThenRefusedWhileRecording)
{
    app().updater.state = update_state::Available {test::test_manifest("1.0.4", "Mejoras")};
    // ImGui may need a frame to settle the layout of windows it has not seen before, so positions
    // are read from the second one.
    run_frame();
    ImDrawData& data = run_frame();
    const auto button = colour_box(data, palette::green, header());
    ASSERT_TRUE(button);
    // With a width of 1280 the button must start beyond x = 1024 and, by the next check, end at
    // 1270 or earlier.
    EXPECT_GT(button->Min.x, size_.x * 0.8f) << "at the right end of the header";
    EXPECT_GE(size_.x - button->Max.x, 10.0f);
    EXPECT_TRUE(colour_box(data, palette::green, centre())) << "the available banner (automatic updates off)";

    // A recording in progress must refuse the click with a notice and leave the state alone. The
    // button therefore stays where it was, and the same box can be clicked again once the
    // recording is cleared.
    app().recording_started_at = harness_.fixture.clock.now();
    click(button->GetCenter());
    EXPECT_EQ(app().notice.text, "Deten la transmision o grabacion antes de instalar la actualizacion.");
    EXPECT_TRUE(std::holds_alternative<update_state::Available>(app().updater.state));

    app().recording_started_at.reset();
    click(button->GetCenter());
    ASSERT_TRUE(std::holds_alternative<update_state::Downloading>(app().updater.state));
    EXPECT_FALSE(std::get<update_state::Downloading>(app().updater.state).silent);
    EXPECT_EQ(harness_.launched.back(), "zqk-update-download");
    // The chip in the header and the amber progress banner.
    ImDrawData& downloading = run_frame();
    EXPECT_TRUE(colour_box(downloading, palette::amber, header()));
    const auto banner = colour_box(downloading, palette::amber, centre(60));
    ASSERT_TRUE(banner);
    EXPECT_LE(banner->Max.x, centre().Max.x) << "the banner and its bar stay inside the central area";
}

TEST_F(UpdatePromptFrame, AutomaticUpdatesHideTheAvailableBannerNotTheHeaderButton)
{
    // With this setting on, the green that the first test finds in both places must remain in the
    // header alone.
    app().config.output.auto_update = true;
    app().recording_started_at = harness_.fixture.clock.now(); // no silent download meanwhile
    app().updater.state = update_state::Available {test::test_manifest()};
    run_frame();
    ImDrawData& data = run_frame();
    EXPECT_TRUE(colour_box(data, palette::green, header()));
    EXPECT_FALSE(colour_box(data, palette::green, centre()));
}

TEST_F(UpdatePromptFrame, ReadyRestartsFromTheHeaderAndEveryStateDraws)
{
    const UpdateState states[] = {
        update_state::Idle {},
        update_state::Checking {},
        update_state::UpToDate {"14:05"},
        update_state::Downloading {true, 3'145'728, test::test_manifest(), 10'485'760},
        update_state::Applying {"1.0.4"},
        update_state::Error {std::string(300, 'e')},
    };
    for (const UpdateState& state : states) {
        app().updater.state = state;
        app().sidebar_tab = SidebarTab::Settings; // where the section lives
        run_frame();
        run_frame();
    }
    app().updater.state = update_state::Ready {test::test_manifest(), "/nada/vintralume-studio.exe.new"};
    run_frame();
    ImDrawData& data = run_frame();
    const auto button = colour_box(data, palette::green, header());
    ASSERT_TRUE(button);
    app().live_clock.state = LiveState::Live;
    click(button->GetCenter());
    EXPECT_EQ(app().notice.text, "Deten la transmision o grabacion antes de reiniciar Studio.");
    app().live_clock.state = LiveState::NotLive;
    click(button->GetCenter());
    // The staged file is not there: the install reports it and the window stays open.
    ASSERT_TRUE(std::holds_alternative<update_state::Error>(app().updater.state));
    EXPECT_FALSE(app().updater.close_requested);
}

} // namespace
} // namespace vl::app::ui
