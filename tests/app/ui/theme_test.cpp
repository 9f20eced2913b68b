/*
 * Checks the studio's look as plain data. A default ImGuiStyle goes through apply_studio_style and
 * its colours and metrics are read back, premultiplied() is compared with worked values, and the
 * embedded icon is decoded and sampled at fixed pixels. No ImGui context is created and the tests
 * share no state, so they can run in any order.
 */
#include "app/ui/runner.hpp"
#include "app/ui/theme.hpp"
#include "embedded/brand.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace vl::app::ui {
namespace {

TEST(StudioTheme, InheritedTranslucentColoursArePremultiplied)
{
    ImGuiStyle style;
    apply_studio_style(style);
    // Only the studio's own outline colours lighten what lies under them; every inherited
    // colour has its components within its alpha.
    const ImVec4 border = style.Colors[ImGuiCol_Border];
    EXPECT_GT(border.x, border.w);
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        if (i == ImGuiCol_Border || i == ImGuiCol_Separator)
            continue;
        const ImVec4 c = style.Colors[i];
        EXPECT_LE(c.x, c.w + 1e-6f) << ImGui::GetStyleColorName(i);
        EXPECT_LE(c.y, c.w + 1e-6f) << ImGui::GetStyleColorName(i);
        EXPECT_LE(c.z, c.w + 1e-6f) << ImGui::GetStyleColorName(i);
    }
    EXPECT_EQ(style.Alpha, 1.0f);
    EXPECT_EQ(style.DisabledAlpha, 1.0f);
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.WindowPadding.y, 16.0f);
    EXPECT_EQ(style.WindowRounding, 10.0f);
}

TEST(StudioTheme, PaletteColoursInPremultipliedForm)
{
    EXPECT_EQ(premultiplied(242, 239, 232, 255), (Rgba {242, 239, 232, 255}));
    // Each component is scaled by alpha / 255: 242 * 30 / 255 = 28.47 gives 28, and 232 * 30 / 255
    // = 27.29 gives 27.
    EXPECT_EQ(premultiplied(242, 239, 232, 30), (Rgba {28, 28, 27, 30}));
    EXPECT_EQ(premultiplied(255, 0, 128, 0), (Rgba {0, 0, 0, 0}));
}

TEST(BrandImage, EmbeddedIconIs256SquareRgba)
{
    const auto icon = decode_icon(embedded::logo_mark_png());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    ASSERT_EQ(icon->rgba.size(), 256u * 256 * 4);
    // Transparent corners, an opaque tile, and the stripes along its foot.
    EXPECT_EQ(icon->rgba[3], 0);
    // Rows of 256 pixels, four bytes each: (60, 208) starts at byte (208 * 256 + 60) * 4 = 213232.
    // The size assertion above keeps these indexes in range.
    auto at = [&](int x, int y) { return Rgba {icon->rgba[(y * 256 + x) * 4], icon->rgba[(y * 256 + x) * 4 + 1],
                                               icon->rgba[(y * 256 + x) * 4 + 2], icon->rgba[(y * 256 + x) * 4 + 3]}; };
    EXPECT_EQ(at(128, 30), palette::dark);
    EXPECT_EQ(at(60, 208), palette::amber);
    EXPECT_EQ(at(195, 208), palette::blue);
}

} // namespace
} // namespace vl::app::ui
