// The programme preview in the real window, on an X server of its own (so no other window can
// cover it or take its pointer): the live screen texture, the selection marks and grip after a
// click, and a drag done with xdotool that moves the layer and reaches the settings file.

#include "app/preview_logic.hpp"
#include "app/ui/support/studio_under_x.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

constexpr Pixel deep_fill {18, 18, 17};
constexpr Pixel amber {226, 169, 40};

// Some pixel within `radius` of (x, y) satisfies `wanted`.
template <class F>
bool any_near(const XPixels& shot, float x, float y, int radius, F wanted)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
            if (px >= 0 && py >= 0 && px < shot.width && py < shot.height && wanted(shot.at(px, py)))
                return true;
        }
    return false;
}

// The private X server and a connection to it.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        if (server_.ok())
            conn_ = xcb_connect(server_.name().c_str(), nullptr);
    }
    ~PrivateDisplay()
    {
        if (conn_)
            xcb_disconnect(conn_);
    }
    bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
    const std::string& name() const { return server_.name(); }

    // The whole screen (24-bit depth, BGRX).
    XPixels shot() const { return read_pixels(conn_, xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root); }

private:
    PrivateXvfb server_ {300, 600, "1920x1080x24"};
    xcb_connection_t* conn_ = nullptr;
};

// The preview's allocated rectangle found by its deep fill: the margins around the canvas are
// at least 10 px, so a column and a row inside them run along the whole margin.
std::optional<app::Rect> find_preview(const XPixels& shot, int central_width)
{
    const int mid_y = shot.height / 2;
    int left = -1;
    for (int x = 0; x < central_width && left < 0; ++x)
        if (shot.at(x, mid_y) == deep_fill)
            left = x;
    if (left < 0)
        return std::nullopt;
    const int column = left + 3;
    int top = mid_y, bottom = mid_y;
    while (top > 0 && shot.at(column, top - 1) == deep_fill)
        --top;
    while (bottom + 1 < shot.height && shot.at(column, bottom + 1) == deep_fill)
        ++bottom;
    int right = left;
    while (right + 1 < central_width && shot.at(right + 1, top + 3) == deep_fill)
        ++right;
    // The 1 px outline lies just outside the fill on every side.
    return app::Rect {static_cast<float>(left - 1), static_cast<float>(top - 1), static_cast<float>(right + 2),
                      static_cast<float>(bottom + 2)};
}

core::SourceItem text_bar_at(float x, float y)
{
    core::SourceItem s;
    s.kind = core::SourceKind::TextOverlay;
    s.x = x;
    s.y = y;
    s.w = 0.44f;
    s.h = 0.10f;
    return s;
}

class PreviewWindow : public testing::Test {
protected:
    void SetUp() override
    {
        const char* pulse = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(pulse && *pulse) << "PULSE_SERVER is not set: start the peers (tests/peers/session.sh)";
        ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
        studio_ = start_studio(home_.path(), {"DISPLAY=" + display_.name()});
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline && !window_;
             std::this_thread::sleep_for(100ms)) {
            std::string out;
            if (xdotool(display_.name(), {"search", "--pid", std::to_string(studio_.pid()), "--name", "^vintralume studio$"},
                        &out) == 0 &&
                !out.empty())
                window_ = out.substr(0, out.find('\n'));
        }
        ASSERT_TRUE(window_) << read_file(home_.path() / "studio.log");
    }

    std::filesystem::path config_file() const { return home_.path() / ".config/vintralume/studio/config.json"; }

    // Keeps the picture for a person to look at when VL_TEST_SCREENSHOT_DIR names a folder.
    void keep(const XPixels& shot, const std::string& name) const
    {
        if (const char* dir = std::getenv("VL_TEST_SCREENSHOT_DIR"); dir && *dir)
            shot.save_png(std::filesystem::path(dir) / name);
    }

    void mouse(std::vector<std::string> args)
    {
        ASSERT_EQ(xdotool(display_.name(), args), 0);
        std::this_thread::sleep_for(150ms); // a few frames
    }
    void move_to(app::Vec2 p)
    {
        mouse({"mousemove", std::to_string(static_cast<int>(p.x)), std::to_string(static_cast<int>(p.y))});
    }

    PrivateDisplay display_;
    TempDir home_;
    ChildProcess studio_;
    std::optional<std::string> window_;
};

TEST_F(PreviewWindow, LiveTextureMarksAndAMouseDragThatIsSaved)
{
    // The window sits at the screen's origin (no window manager); the sidebar is 295 wide.
    constexpr int window_width = 1280;
    const auto live_texture_shown = [](const XPixels& shot, const app::Rect& canvas) {
        // Right of the captured window the screen is black, unlike the canvas's own fill.
        return shot.at(static_cast<int>(canvas.left + 0.85f * canvas.width()),
                       static_cast<int>(canvas.top + 0.3f * canvas.height())) == Pixel {0, 0, 0};
    };
    XPixels before;
    std::optional<app::Rect> allocated;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
        before = display_.shot();
        allocated = before.width ? find_preview(before, window_width - 295) : std::nullopt;
        if (allocated && live_texture_shown(before, app::fit_canvas(*allocated, false)))
            break;
    }
    ASSERT_TRUE(allocated) << read_file(home_.path() / "studio.log");
    keep(before, "preview-before.png");
    const app::Rect canvas = app::fit_canvas(*allocated, false);
    EXPECT_TRUE(live_texture_shown(before, canvas)) << "the live screen texture never showed";

    // The default scene's text bar, selected with a click: its outline and grip appear.
    const app::Rect bar = app::normalized_rect_to_screen(canvas, text_bar_at(0.02f, 0.85f));
    // The outline is light over the black screen texture; anti-aliasing may spread it over two rows.
    const auto bright = [](const Pixel& p) { return p.r > 110 && p.g > 110 && p.b > 110; };
    const auto is_amber = [](const Pixel& p) { return p.near(amber); };
    EXPECT_FALSE(any_near(before, bar.right - 3, bar.bottom - 3, 2, is_amber));
    EXPECT_FALSE(any_near(before, bar.centre().x, bar.top - 1, 2, bright));

    move_to(bar.centre());
    mouse({"click", "1"});
    std::this_thread::sleep_for(300ms);
    const XPixels selected = display_.shot();
    keep(selected, "preview-selected.png");
    EXPECT_TRUE(any_near(selected, bar.right - 3, bar.bottom - 3, 2, is_amber)) << "no grip";
    EXPECT_TRUE(any_near(selected, bar.centre().x, bar.top - 1, 2, bright)) << "no outline above the bar";
    EXPECT_TRUE(any_near(selected, bar.left - 1, bar.centre().y, 2, bright)) << "no outline left of the bar";
    EXPECT_TRUE(live_texture_shown(selected, canvas));
    EXPECT_FALSE(std::filesystem::exists(config_file())) << "a click saves nothing";

    // A drag: down on the bar, across in steps, up.
    const app::Vec2 start = bar.centre();
    const app::Vec2 offset {200, -150};
    mouse({"mousedown", "1"});
    for (int step = 1; step <= 5; ++step)
        move_to({start.x + offset.x * step / 5, start.y + offset.y * step / 5});
    mouse({"mouseup", "1"});

    std::optional<nlohmann::json> settings;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline && !settings;
         std::this_thread::sleep_for(100ms))
        if (std::filesystem::exists(config_file())) {
            auto parsed = nlohmann::json::parse(read_file(config_file()), nullptr, false);
            if (!parsed.is_discarded())
                settings = parsed;
        }
    ASSERT_TRUE(settings) << "the drag's end did not save the settings";
    const auto& text_bar = (*settings)["scenes"][0]["sources"][2];
    EXPECT_NEAR(text_bar["x"].get<double>(), 0.02 + offset.x / canvas.width(), 0.005) << text_bar.dump();
    EXPECT_NEAR(text_bar["y"].get<double>(), 0.85 + offset.y / canvas.height(), 0.005) << text_bar.dump();
    EXPECT_NEAR(text_bar["w"].get<double>(), 0.44, 1e-6);
    EXPECT_NEAR(text_bar["h"].get<double>(), 0.10, 1e-6);

    // The window paints the bar at its new place.
    std::this_thread::sleep_for(200ms);
    const XPixels moved = display_.shot();
    keep(moved, "preview-moved.png");
    const app::Rect moved_bar = app::normalized_rect_to_screen(
        canvas, text_bar_at(text_bar["x"].get<float>(), text_bar["y"].get<float>()));
    EXPECT_TRUE(any_near(moved, moved_bar.right - 3, moved_bar.bottom - 3, 2, is_amber)) << "no grip at the new place";
}

} // namespace
} // namespace vl::test
