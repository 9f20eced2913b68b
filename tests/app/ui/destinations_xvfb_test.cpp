// The destination editor and the channel sign-in window in the real studio under an Xvfb of the
// test's own, opened and filled with xdotool as a person would; looked at through the X server's
// pixels (written as PNG beside the test's home, and into $VL_TEST_SCREENSHOT_DIR when it is set).

#include "app/ui/support/studio_under_x.hpp"
#include "core/config.hpp"
#include "core/config_file.hpp"
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Pixels of the message's red hue (its small anti-aliased text seldom reaches the full colour).
int count_reddish(const XPixels& g, Box r)
{
    int n = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            const Pixel p = g.at(x, y);
            n += p.r > 120 && p.r - p.g > 40 && p.r - p.b > 40;
        }
    return n;
}

constexpr Pixel amber {226, 169, 40};
// The two windows, centred in the 1280 × 780 studio: the editor's "Guardar destino", the sign-in window's message line and button.
constexpr Box save_button {430, 470, 538, 495};
constexpr Box message_line {436, 422, 700, 432};
constexpr Box connect_button {440, 436, 558, 462}; // before the message moves it down

class DestinationWindows : public StudioOnOwnDisplayTest {
protected:
    // A display of its own: the pointer's clicks must land on this studio, not on another
    // test's window on the shared display.
    void SetUp() override { open_own_display(1000, 500, "1280x800x24"); }

    std::filesystem::path settings_file() const { return home_.path() / ".config/vintralume/studio/config.json"; }

    void start()
    {
        core::StudioConfig config = core::StudioConfig::defaults();
        config.output.auto_update = false;
        // Sources hidden: the preview stays plain, so no picture of the studio inside itself
        // reaches the pixels looked at.
        for (core::Scene& scene : config.scenes)
            for (core::SourceItem& source : scene.sources)
                source.visible = false;
        std::string text;
        ASSERT_TRUE(core::serialize_config(config, text));
        std::filesystem::create_directories(settings_file().parent_path());
        write_file(settings_file(), text);
        studio_ = start_studio(home_.path(), {"DISPLAY=" + display_});
        std::string out;
        ASSERT_EQ(xdotool(display_,
                          {"search", "--sync", "--onlyvisible", "--pid", std::to_string(studio_.pid()), "--name",
                           "^vintralume studio$"},
                          &out),
                  0)
            << read_file(home_.path() / "studio.log");
        window_ = static_cast<xcb_window_t>(std::stoul(out));
        ASSERT_EQ(xdotool(display_, {"windowfocus", "--sync", std::to_string(window_)}), 0);
        std::this_thread::sleep_for(1s); // a settled layout
    }

    void click(int x, int y)
    {
        ASSERT_EQ(xdotool(display_, {"mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y)}),
                  0);
        std::this_thread::sleep_for(100ms); // hovered for a frame first, as a pointer is
        ASSERT_EQ(xdotool(display_, {"mousedown", "1"}), 0);
        std::this_thread::sleep_for(80ms);
        ASSERT_EQ(xdotool(display_, {"mouseup", "1"}), 0);
        std::this_thread::sleep_for(150ms);
    }
    void type(const std::string& text)
    {
        ASSERT_EQ(xdotool(display_, {"type", "--delay", "60", text}), 0);
        std::this_thread::sleep_for(150ms);
    }
    void key(const std::string& name)
    {
        ASSERT_EQ(xdotool(display_, {"keydown", name}), 0);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(xdotool(display_, {"keyup", name}), 0);
        std::this_thread::sleep_for(150ms);
    }

    void keep(const XPixels& g, const std::string& name) const
    {
        g.save_png(home_.path() / name);
        if (const char* dir = std::getenv("VL_TEST_SCREENSHOT_DIR"); dir && *dir)
            g.save_png(std::filesystem::path(dir) / name);
    }

};

TEST_F(DestinationWindows, AddsADestinationThroughTheEditorAndShowsTheSignInWindow)
{
    start();
    ASSERT_FALSE(HasFatalFailure());

    // The sidebar's sign-in button: the first chip-filled row down its left edge under the tabs.
    // (waited for: the first frames may not have reached the X server yet)
    XPixels first;
    int sign_in_top = 0;
    eventually([&] {
        first = grab();
        for (int y = 100; y < 400 && !sign_in_top; ++y)
            if (first.width > 1010 && first.at(1010, y) == Pixel {46, 46, 41})
                sign_in_top = y;
        return sign_in_top > 0;
    }, 20s);
    keep(first, "studio.png");
    ASSERT_GT(sign_in_top, 0) << "no sign-in button in the sidebar";
    // "+ Agregar" at the right of the "Destinos" heading just above it: its lower border.
    int add_bottom = 0;
    for (int y = sign_in_top - 2; y > sign_in_top - 50 && !add_bottom; --y)
        if (!(first.at(1214, y) == Pixel {29, 29, 27}))
            add_bottom = y;
    ASSERT_GT(add_bottom, 0) << "no \"+ Agregar\" button";
    EXPECT_LT(first.count(amber, save_button), 100) << "an editor before it was opened";
    click(1214, add_bottom - 10);
    ASSERT_TRUE(eventually([&] { return grab().count(amber, save_button) > 2000; }, 5s))
        << "no \"Guardar destino\" button";
    keep(grab(), "destination_editor.png");

    // The name field: emptied and typed; then the key field.
    click(636, 334);
    key("ctrl+a");
    type("Servidor Xvfb");
    click(636, 424);
    type("clave-xvfb-1");
    keep(grab(), "destination_editor_filled.png");
    click(484, 482); // "Guardar destino"
    ASSERT_TRUE(eventually([&] { return grab().count(amber, save_button) < 100; }, 5s)) << "the editor stayed open";

    ASSERT_TRUE(eventually([&] { return read_file(settings_file()).find("Servidor Xvfb") != std::string::npos; }, 5s));
    const std::string stored = read_file(settings_file());
    EXPECT_EQ(stored.find("clave-xvfb-1"), std::string::npos) << "the key is stored in the clear";
    auto protection = platform::make_data_protection(home_.path() / ".local/share/vintralume/studio");
    const core::StudioConfig config = core::load_config(settings_file(), *protection);
    ASSERT_EQ(config.destinations.size(), 4u);
    EXPECT_EQ(config.destinations[3].label, "Servidor Xvfb");
    EXPECT_EQ(config.destinations[3].stream_key, "clave-xvfb-1");
    EXPECT_FALSE(config.destinations[3].enabled);
    keep(grab(), "destination_rows.png");

    // The sign-in window from the sidebar's button; an empty form shows its message.
    click(1125, sign_in_top + 15);
    ASSERT_TRUE(eventually([&] { return grab().count(amber, connect_button) > 2000; }, 5s)) << "no sign-in window";
    keep(grab(), "cms_connect.png");
    EXPECT_EQ(count_reddish(grab(), message_line), 0);
    click(498, 448); // "Conectar mi canal"
    ASSERT_TRUE(eventually([&] { return count_reddish(grab(), message_line) > 40; }, 5s)) << "no message";
    keep(grab(), "cms_connect_message.png");
    click(848, 266); // the title bar's close button
    ASSERT_TRUE(eventually([&] { return count_reddish(grab(), message_line) == 0; }, 5s))
        << "the window stayed open";

    close_window();
}

} // namespace
} // namespace vl::test
