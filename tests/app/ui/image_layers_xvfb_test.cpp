// Image layers whose paths are not picture files, in the real studio under an Xvfb of the test's
// own: a named pipe nobody writes to and a link to an endless device. Reading either on the UI
// thread the ordinary way would stall the window, so it must open, keep drawing and still close.

#include "app/ui/support/studio_under_x.hpp"
#include "core/config.hpp"
#include "core/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

core::SourceItem image_layer(const std::string& id, const std::filesystem::path& path, float x)
{
    core::SourceItem s;
    s.id = id;
    s.name = id;
    s.kind = core::SourceKind::Image;
    s.x = x;
    s.y = 0.1f;
    s.w = 0.3f;
    s.h = 0.3f;
    s.image_path = path.string();
    return s;
}

class ImageLayersWindow : public StudioOnOwnDisplayTest {
protected:
    // A display of its own: nothing else covers the window whose pixels are read back.
    void SetUp() override { open_own_display(1500, 400, "1920x1080x24"); }

    std::filesystem::path settings_dir() const { return home_.path() / ".config/vintralume/studio"; }
    std::filesystem::path screenshot_path() const { return home_.path() / "screenshot.png"; }
    std::string log() const { return read_file(home_.path() / "studio.log"); }
};

TEST_F(ImageLayersWindow, APipeAndALinkToADeviceNeitherStallNorBreakTheWindow)
{
    const std::filesystem::path pipe = home_.path() / "logo.png";
    const std::filesystem::path device_link = home_.path() / "noise.jpg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/urandom", device_link);

    core::StudioConfig config = core::StudioConfig::defaults();
    config.output.auto_update = false;
    ASSERT_LT(config.active_scene_index, config.scenes.size());
    auto& layers = config.scenes[config.active_scene_index].sources;
    layers.push_back(image_layer("img-pipe", pipe, 0.05f));
    layers.push_back(image_layer("img-device", device_link, 0.5f));
    std::string text;
    ASSERT_TRUE(core::serialize_config(config, text));
    std::filesystem::create_directories(settings_dir());
    write_file(settings_dir() / "config.json", text);

    studio_ = start_studio(home_.path(),
                           {"DISPLAY=" + display_, "VL_STUDIO_SCREENSHOT=" + screenshot_path().string()});
    // The window is mapped before its first frame, so it is found even when the frames stall.
    ASSERT_TRUE(eventually(
        [&] {
            std::string out;
            if (xdotool(display_, {"search", "--pid", std::to_string(studio_.pid()), "--name", "^vintralume studio$"},
                        &out) != 0 ||
                out.empty())
                return false;
            window_ = static_cast<xcb_window_t>(std::stoul(out));
            return true;
        },
        20s))
        << log();

    // The studio's own screenshot is taken some frames after the first one, which asked for
    // both layers' pictures.
    Picture shot;
    ASSERT_TRUE(eventually([&] { return shot.load(screenshot_path()); }, 20s)) << "no frame was drawn\n" << log();
    EXPECT_EQ(shot.width, 1280);
    EXPECT_EQ(shot.height, 780);

    // Still drawing afterwards: a larger window is painted again, the brand stripes spread over
    // the new width (at x = 700 the old layout had its third stripe, the new one its second;
    // x = 1450 lies past the old edge).
    constexpr uint32_t size[2] {1500, 860};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(conn_);
    constexpr Pixel green {110, 154, 126}, blue {92, 127, 166};
    XPixels redrawn;
    EXPECT_TRUE(eventually(
        [&] {
            redrawn = grab();
            return redrawn.width == 1500 && redrawn.at(700, 1) == green && redrawn.at(1450, 1) == blue;
        },
        20s))
        << "not drawn again at the new size: " << redrawn.at(700, 1) << " " << redrawn.at(1450, 1) << "\n"
        << log();
    if (HasFailure())
        redrawn.save_png(home_.path() / "redrawn.png");

    ASSERT_NO_FATAL_FAILURE(close_window());
    EXPECT_FALSE(std::filesystem::exists(settings_dir() / "crash.log")) << read_file(settings_dir() / "crash.log");
    // The settings were read as written (a rejected file would have left the layers out).
    EXPECT_FALSE(std::filesystem::exists(settings_dir() / "config.json.bad"));
    EXPECT_NE(read_file(settings_dir() / "config.json").find(pipe.string()), std::string::npos);
}

} // namespace
} // namespace vl::test
