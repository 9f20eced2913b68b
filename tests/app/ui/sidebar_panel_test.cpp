// The sidebar through the real toolkit without a GPU: widgets are found by their ids under a
// scripted mouse, then clicked and typed into as a person would.

#include "../studio_fixture.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_studio.hpp"
#include "app/ui/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <variant>

namespace vl::app::ui {
namespace {

// The id a widget gets inside `seed` after the given PushID steps (strings or indices).
using IdStep = std::variant<std::string_view, int>;
// Folds the steps into the seed from left to right, each hash seeding the next, as the toolkit's
// id stack does, so their order matters. {"mixer", 1, "##gain"} hashes "mixer" with the window's
// id, then the bytes of the int 1, then "##gain".
ImGuiID widget_id(ImGuiID seed, std::initializer_list<IdStep> steps)
{
    for (const IdStep& step : steps) {
        if (const auto* text = std::get_if<std::string_view>(&step))
            seed = ImHashStr(text->data(), text->size(), seed);
        else
            seed = ImHashData(&std::get<int>(step), sizeof(int), seed);
    }
    return seed;
}

class SidebarPanel : public testing::Test {
protected:
    void start()
    {
        app_ = fixture_.make_app();
        saves_at_start_ = fixture_.saves;
        frame();
        frame();
    }
    int saves() const { return fixture_.saves - saves_at_start_; }

    void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false)
    {
        studio_.run_frame(ImVec2(1280, 780), mouse, down);
    }

    // A child window's full name also holds its parent's name and an id, hence the substring
    // search. Null until a frame has drawn the sidebar.
    ImGuiWindow* scroll_area() const
    {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (std::string_view(window->Name).find("sidebar_scroll") != std::string_view::npos)
                return window;
        return nullptr;
    }

    // Moves the mouse over the sidebar until the widget is under it.
    std::optional<ImVec2> locate(ImGuiID id)
    {
        // The sidebar spans x from 985 to 1280, so the sweep starts near its middle and then tries
        // other columns for narrower widgets. On success the mouse is left on the widget, ready
        // for click().
        for (float x : {1133.0f, 1250.0f, 1010.0f, 1080.0f, 1190.0f})
            for (float y = 40.0f; y < 780.0f; y += 3.0f) {
                frame(ImVec2(x, y));
                if (ImGui::GetCurrentContext()->HoveredId == id)
                    return ImVec2(x, y);
            }
        return std::nullopt;
    }
    // The first widget above `from` on its column (the mute button above a channel's meter).
    std::optional<ImVec2> widget_above(ImVec2 from)
    {
        // Needs slider_id_ set beforehand: the first steps up may still be on the slider, which
        // must not count as the widget above it.
        for (float y = from.y - 3.0f; y > 40.0f; y -= 2.0f) {
            frame(ImVec2(from.x, y));
            if (ImGui::GetCurrentContext()->HoveredId != 0 && ImGui::GetCurrentContext()->HoveredId != slider_id_)
                return ImVec2(from.x, y);
        }
        return std::nullopt;
    }
    std::optional<ImVec2> mute_button(int channel)
    {
        slider_id_ = widget_id(scroll_area()->ID, {"mixer", channel, "##gain"});
        const auto slider = locate(slider_id_);
        if (!slider)
            return std::nullopt;
        return widget_above(ImVec2(1232.0f, slider->y)); // inside the button with or without a scroll bar
    }
    ImGuiID slider_id_ = 0;

    // Press and release take a frame each, because a toolkit button normally fires on the release
    // while still hovered.
    void click(ImVec2 at)
    {
        frame(at, true);
        frame(at, false);
    }

    test::StudioFixture fixture_;
    std::unique_ptr<StudioApp> app_;
    test::HeadlessStudio studio_ {app_};
    int saves_at_start_ = 0;
};

TEST_F(SidebarPanel, CtrlClickOnAGainSliderNeverOpensATextField)
{
    start();
    ASSERT_NE(scroll_area(), nullptr);
    const ImGuiID gain = widget_id(scroll_area()->ID, {"mixer", 0, "##gain"});
    const auto at = locate(gain);
    ASSERT_TRUE(at);
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl+click normally turns a toolkit slider into a text field. The typed 1e39 exceeds the
    // largest float, about 3.4e38, so accepting it could leave an infinite gain.
    io.KeyCtrl = true;
    frame(*at, true);
    EXPECT_NE(ImGui::GetCurrentContext()->TempInputId, gain);
    io.AddInputCharactersUTF8("1e39");
    frame(*at, false);
    io.KeyCtrl = false;
    frame();
    EXPECT_EQ(ImGui::GetCurrentContext()->TempInputId, 0u);
    const float value = app_->config.audio_channels[0].gain_percent;
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 250.0f);
}

TEST_F(SidebarPanel, EachOnButtonMutesItsOwnChannel)
{
    start();
    ASSERT_NE(scroll_area(), nullptr);
    ASSERT_EQ(app_->config.audio_channels.size(), 2u);
    // The second channel goes first: if its click reached channel 0 instead, the next two checks
    // would fail.
    const auto second = mute_button(1);
    ASSERT_TRUE(second);
    click(*second);
    EXPECT_FALSE(app_->config.audio_channels[0].muted);
    EXPECT_TRUE(app_->config.audio_channels[1].muted);
    EXPECT_EQ(saves(), 1);
    const auto first = mute_button(0);
    ASSERT_TRUE(first);
    click(*first);
    EXPECT_TRUE(app_->config.audio_channels[0].muted);
    EXPECT_TRUE(app_->config.audio_channels[1].muted);
    EXPECT_EQ(saves(), 2);
}

TEST_F(SidebarPanel, StoredValuesOutsideTheSlidersAreClampedAndSavedOnce)
{
    fixture_.config.audio_channels.at(0).gain_percent = 300.0f;
    fixture_.config.audio_channels.at(1).gain_percent = 300.0f;
    start(); // "Transmitir" is drawn: both gains clamped in the first frame, one save
    EXPECT_EQ(app_->config.audio_channels[0].gain_percent, 250.0f);
    EXPECT_EQ(app_->config.audio_channels[1].gain_percent, 150.0f);
    EXPECT_EQ(saves(), 1);

    app_->config.output.video_bitrate_kbps = 500;
    app_->sidebar_tab = SidebarTab::Settings;
    frame();
    frame();
    EXPECT_EQ(app_->config.output.video_bitrate_kbps, 1000u);
    EXPECT_EQ(saves(), 2);
}

TEST_F(SidebarPanel, EditingANameThatHoldsAnEmojiLeavesNoNulInTheSettings)
{
    fixture_.config.active_scene_index = 0;
    fixture_.config.scenes.at(0).name = "Hola \xF0\x9F\x98\x80 mundo";
    start();
    app_->sidebar_tab = SidebarTab::Layers;
    frame();
    ASSERT_NE(scroll_area(), nullptr);
    const auto field = locate(widget_id(scroll_area()->ID, {"##scene_name"}));
    ASSERT_TRUE(field);
    click(*field);
    ImGui::GetIO().AddInputCharacter('x');
    frame(*field);
    frame(*field);
    const std::string& name = app_->config.scenes[0].name;
    EXPECT_EQ(name.find('\0'), std::string::npos) << name.size();
    EXPECT_NE(name.find("Hola"), std::string::npos);
    EXPECT_NE(name.find('x'), std::string::npos);
    EXPECT_GE(saves(), 1);
}

TEST_F(SidebarPanel, TabsAndLayerSelectionWriteNothing)
{
    start();
    app_->config.active_scene_index = 0;
    const ImGuiID row_id = [&] {
        app_->sidebar_tab = SidebarTab::Layers;
        frame();
        return widget_id(scroll_area()->ID, {"layers", 0, "##frame"});
    }();
    const auto row = locate(row_id);
    ASSERT_TRUE(row);
    click(*row);
    EXPECT_EQ(app_->selected_source, 0u);
    app_->sidebar_tab = SidebarTab::Stream;
    frame();
    app_->sidebar_tab = SidebarTab::Settings;
    frame();
    EXPECT_EQ(saves(), 0);
}

// The first and last y (or x) at which the mouse, moved from `from` along one axis, still
// hovers the widget there.
struct Extent {
    float first, last;
};

TEST_F(SidebarPanel, TheTabStripStandsTenPointsAboveTheScrollArea)
{
    start();
    ImGuiWindow* panel = ImGui::FindWindowByName(side_panel_id);
    ASSERT_NE(panel, nullptr);
    const ImGuiID tab = widget_id(panel->ID, {0, "##tab"});
    const auto at = locate(tab);
    ASSERT_TRUE(at);
    float bottom = at->y;
    for (; bottom < at->y + 40; bottom += 1) {
        frame(ImVec2(at->x, bottom + 1));
        if (ImGui::GetCurrentContext()->HoveredId != tab)
            break;
    }
    // Hovered up to the last whole point above the tab's bottom edge.
    EXPECT_EQ(scroll_area()->Pos.y - (bottom + 1), 10.0f);
}

TEST_F(SidebarPanel, ALongDestinationNameEndsBeforeItsKeyButton)
{
    std::string name;
    while (name.size() < 300)
        name += "Transmision";
    name.resize(300);
    fixture_.config.destinations.at(0).label = name;
    start();
    ASSERT_NE(scroll_area(), nullptr);
    const ImGuiID key = widget_id(scroll_area()->ID, {"destinations", 0, "key", "Clave", "##button"});
    const auto at = locate(key);
    ASSERT_TRUE(at) << "no \"Clave\" on the first row";
    float left = at->x;
    for (; left > 990; left -= 1) {
        frame(ImVec2(left - 1, at->y));
        if (ImGui::GetCurrentContext()->HoveredId != key)
            break;
    }
    frame(); // the mouse away: nothing hovered
    // The row's text in its light colour: the name left of the button, "Clave" inside it past
    // the button's padding; nothing between the two.
    const ImU32 light = to_imgui(palette::text);
    const float caption_left = left + studio_theme().button_padding.x;
    float name_right = 0;
    int in_between = 0;
    for (const ImDrawVert& v : scroll_area()->DrawList->VtxBuffer) {
        if (v.col != light || std::abs(v.pos.y - at->y) > 24)
            continue;
        if (v.pos.x < left - 2)
            name_right = std::max(name_right, v.pos.x);
        else if (v.pos.x < caption_left - 1)
            ++in_between;
    }
    EXPECT_EQ(in_between, 0) << "the name runs under \"Clave\"";
    EXPECT_GT(name_right, left - 40) << "the name is cut well short of its room";
}

} // namespace
} // namespace vl::app::ui
