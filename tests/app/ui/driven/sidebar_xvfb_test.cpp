// The sidebar of the real studio under the session's Xvfb: its three tabs clicked with xdotool
// and looked at in grabs of the screen, and a gain slider dragged with the mouse until the
// settings file holds the new gain.

#include "app/ui/support/studio_under_x.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// The studio is moved here so its sidebar lies clear of another studio an earlier test may leave
// at the origin of the 1920 × 1080 screen.
constexpr int window_x = 640;
constexpr int window_y = 300;
constexpr int window_width = 1280;
constexpr int window_height = 780;
// 1280 - 295 + 12 = 997, measured from the window's left edge.
constexpr int sidebar_left = window_width - 295 + 12; // inside the panel's padding
constexpr int tab_width = 85;
// A tab's width plus a gap of 8. The tabs start at 997, 1090 and 1183, and the last one ends at
// 1268, which is 12 short of the window's right edge.
constexpr int tab_step = 93;

constexpr Pixel amber {226, 169, 40};
constexpr Pixel card_fill {38, 38, 34};
constexpr Pixel deep_fill {18, 18, 17};

void mouse_to(int x, int y)
{
    ASSERT_EQ(xdotool(session_display(), {"mousemove", std::to_string(window_x + x), std::to_string(window_y + y)}), 0);
}

class SidebarWindow : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(require_peers());
        studio_ = start_studio(home_.path());
        std::string window;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; window.empty() && std::chrono::steady_clock::now() < deadline;) {
            xdotool(session_display(), {"search", "--pid", std::to_string(studio_.pid()), "--name", "^vintralume studio$"}, &window);
            if (window.empty())
                std::this_thread::sleep_for(50ms);
        }
        window = window.substr(0, window.find('\n'));
        ASSERT_FALSE(window.empty()) << log();
        ASSERT_EQ(xdotool(session_display(), {"windowmove", window, std::to_string(window_x), std::to_string(window_y)}), 0);
        std::this_thread::sleep_for(1s);
    }
    std::filesystem::path config_home() const { return home_.path() / ".config"; }
    std::filesystem::path settings_file() const { return config_home() / "vintralume/studio/config.json"; }
    std::string log() const { return read_file(home_.path() / "studio.log"); }

    // The window's area of the screen, as the screen shows it now.
    Picture grab(const std::string& name)
    {
        const auto path = home_.path() / (name + ".png");
        const std::string size = std::to_string(window_width) + "x" + std::to_string(window_height);
        const std::string origin = session_display() + "+" + std::to_string(window_x) + "," + std::to_string(window_y);
        Picture picture;
        if (run_command({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", size, "-i", origin,
                         "-frames:v", "1", path.string()}) != 0)
            return picture;
        picture.load(path);
        if (const char* keep = std::getenv("VL_KEEP_SCREENSHOTS"))
            std::filesystem::copy_file(path, std::filesystem::path(keep) / (name + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        return picture;
    }

    // The tab strip's vertical middle: the selected first tab is the topmost amber in its column.
    std::optional<int> tab_strip_middle(const Picture& shot)
    {
        // Looks down one column, 8 inside the first tab, through the upper half of the window. The
        // first amber row is taken as the tab's top edge, so amber at row 60 gives 74. Nothing is
        // found until the strip is drawn with its first tab selected.
        for (int y = 0; y < shot.height / 2; ++y)
            if (shot.at(sidebar_left + 8, y) == amber)
                return y + 14;
        return std::nullopt;
    }

    // The first gain slider's grab: a solid amber block with the slider's deep fill beside it.
    std::optional<std::pair<int, int>> first_slider_grab(const Picture& shot, int below)
    {
        for (int y = below; y + 10 < shot.height; ++y)
            for (int x = sidebar_left; x + 6 < shot.width; ++x) {
                // Every pixel of a block 6 wide and 10 high must be amber, which rules out text
                // and thin lines.
                bool solid = true;
                for (int dy = 0; dy < 10 && solid; ++dy)
                    for (int dx = 0; dx < 6 && solid; ++dx)
                        solid = shot.at(x + dx, y + dy) == amber;
                if (!solid)
                    continue;
                // Looks for the deep fill 8 to 19 points away on either side, since other amber
                // areas could be solid too. For a block at (1100, 300) that means columns 1081 to
                // 1092 and 1114 to 1125 on row 305, and the result is its centre, (1103, 305).
                for (int side = 8; side < 20; ++side)
                    if ((x - side > 0 && shot.at(x - side, y + 5) == deep_fill) ||
                        (x + 6 + side < shot.width && shot.at(x + 6 + side, y + 5) == deep_fill))
                        return std::pair {x + 3, y + 5};
            }
        return std::nullopt;
    }

    std::optional<float> saved_microphone_gain()
    {
        const std::string text = read_file(settings_file());
        // With exceptions turned off, text that is not valid JSON gives a discarded value. The
        // caller then just reads the file again later.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.contains("audio_channels") || json["audio_channels"].empty())
            return std::nullopt;
        // The first channel is taken as the microphone. A channel without a stored gain gives -1,
        // which can never pass for a raised one.
        return json["audio_channels"][0].value("gain_percent", -1.0f);
    }

    TempDir home_;
    ChildProcess studio_;
};

TEST_F(SidebarWindow, TheThreeTabsAndAGainSliderDraggedIntoTheSettingsFile)
{
    // The first frames can be slow on a busy machine: look again until the strip is drawn.
    std::optional<int> middle;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !middle && std::chrono::steady_clock::now() < deadline;) {
        const Picture first = grab("start");
        if (first.pixels)
            middle = tab_strip_middle(first);
        if (!middle)
            std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(middle) << "the selected tab strip was not found\n" << log();

    auto tab_colours = [&](const Picture& shot) {
        std::array<Pixel, 3> colours {};
        for (int i = 0; i < 3; ++i)
            colours[i] = shot.at(sidebar_left + i * tab_step + 8, *middle);
        return colours;
    };
    for (int tab = 2; tab >= 0; --tab) { // "Ajustes", "Capas", then back to "Transmitir"
        SCOPED_TRACE(tab);
        mouse_to(sidebar_left + tab * tab_step + tab_width / 2, *middle);
        ASSERT_EQ(xdotool(session_display(), {"click", "1"}), 0);
        mouse_to(400, 700); // off the sidebar: no hover colours
        std::array<Pixel, 3> expected {card_fill, card_fill, card_fill};
        expected[tab] = amber;
        std::array<Pixel, 3> seen {};
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(300ms);
            const Picture shot = grab("tab" + std::to_string(tab));
            ASSERT_TRUE(shot.pixels);
            seen = tab_colours(shot);
            if (seen == expected)
                break;
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(seen[i], expected[i]) << "tab " << i;
    }

    const Picture stream_tab = grab("stream");
    const auto grip = first_slider_grab(stream_tab, *middle + 20);
    ASSERT_TRUE(grip) << "no gain slider on the Transmitir tab";
    const float before = saved_microphone_gain().value_or(core::default_audio_channels().at(0).gain_percent);
    mouse_to(grip->first, grip->second);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(xdotool(session_display(), {"mousedown", "1"}), 0);
    for (int step = 1; step <= 6; ++step) {
        std::this_thread::sleep_for(60ms);
        mouse_to(grip->first + step * 10, grip->second);
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(xdotool(session_display(), {"mouseup", "1"}), 0);

    std::optional<float> after;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        after = saved_microphone_gain();
        if (after && *after > before + 20.0f)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(after) << "no settings file\n" << log();
    EXPECT_GT(*after, before + 20.0f); // 60 points of a 0 to 250 slider about 260 points wide
    EXPECT_LE(*after, 250.0f);
}

} // namespace
} // namespace vl::test
