// The header measured in headless frames: one height whatever pills it shows.

#include "../studio_fixture.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_studio.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace vl::app::ui {
namespace {

class HeaderPanel : public testing::Test {
protected:
    HeaderPanel() { app_ = fixture_.make_app(); }

    // The header's height once the bars have been measured (the second frame lays out with it).
    float header_height()
    {
        for (int i = 0; i < 2; ++i)
            studio_.run_frame(ImVec2(1280, 780));
        return ImGui::FindWindowByName(top_panel_id)->Size.y;
    }

    test::StudioFixture fixture_;
    std::unique_ptr<StudioApp> app_;
    test::HeadlessStudio studio_ {app_};
};

TEST_F(HeaderPanel, OneHeightWithAndWithoutEachPill)
{
    const float idle = header_height();
    EXPECT_GT(idle, 3 + 30); // the stripes and the brand mark fit

    struct Case {
        const char* name;
        bool live;
        bool recording;
        bool write_failed = false;
    };
    for (const Case c : {Case {"EN VIVO", true, false}, Case {"REC", false, true}, Case {"both", true, true},
                         Case {"REC after a failed write", false, true, true}, Case {"idle again", false, false}}) {
        SCOPED_TRACE(c.name);
        app_->live_clock.state = c.live ? LiveState::Live : LiveState::NotLive;
        app_->live_clock.started_at = c.live ? std::optional(fixture_.clock.now()) : std::nullopt;
        app_->recording_started_at = c.recording ? std::optional(fixture_.clock.now()) : std::nullopt;
        app_->pipeline_status.recording = c.write_failed;
        app_->pipeline_status.recording_write_error =
            c.write_failed ? std::optional<std::string>("write fallo") : std::nullopt;
        EXPECT_EQ(header_height(), idle);
    }
}

} // namespace
} // namespace vl::app::ui
