#include "app/ui/studio_frame.hpp"

#include <gtest/gtest.h>

namespace vl::app::ui {
namespace {

TEST(PanelLayout, BarsThenSidebarThenCentre)
{
    const PanelRects r = compute_panel_rects(ImVec2(1280, 780), 48, 30);
    EXPECT_EQ(r.top_max.y, 48);
    EXPECT_EQ(r.bottom_min.y, 750);
    EXPECT_EQ(r.side_min.x, 1280 - 295);
    EXPECT_EQ(r.side_min.y, 48);
    EXPECT_EQ(r.side_max.y, 750);
    EXPECT_EQ(r.centre_max.x, 1280 - 295);
    // Bars are at least 20 high; the sidebar narrows only with the window.
    const PanelRects narrow = compute_panel_rects(ImVec2(200, 100), 5, 5);
    EXPECT_EQ(narrow.top_max.y, 20);
    EXPECT_EQ(narrow.bottom_min.y, 80);
    EXPECT_EQ(narrow.side_min.x, 0);
}

} // namespace
} // namespace vl::app::ui
