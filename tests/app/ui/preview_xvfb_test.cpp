// The programme preview in the real window, on an X server of its own (so no other window can
// cover it or take its pointer): the live screen texture, the selection marks and grip after a
// click, and a drag done with xdotool that moves the layer and reaches the settings file.

#include "app/preview_logic.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb_image_write.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
    bool near(const Pixel& o, int tolerance = 3) const
    {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
};

constexpr Pixel deep_fill {18, 18, 17};
constexpr Pixel amber {226, 169, 40};

// The whole screen of the private X server, read with GetImage (24-bit depth, BGRX).
struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> bgrx;
    Pixel at(int x, int y) const
    {
        const uint8_t* p = bgrx.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[2], p[1], p[0]};
    }
    // Some pixel within `radius` of (x, y) satisfies `wanted`.
    template <class F>
    bool any_near(float x, float y, int radius, F wanted) const
    {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx) {
                const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
                if (px >= 0 && py >= 0 && px < width && py < height && wanted(at(px, py)))
                    return true;
            }
        return false;
    }
    void save_png(const std::filesystem::path& path) const
    {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        for (int i = 0; i < width * height; ++i) {
            rgb[i * 3] = bgrx[i * 4 + 2];
            rgb[i * 3 + 1] = bgrx[i * 4 + 1];
            rgb[i * 3 + 2] = bgrx[i * 4];
        }
        stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3);
    }
};

class PrivateDisplay {
public:
    PrivateDisplay()
    {
        for (int attempt = 0; attempt < 40 && name_.empty(); ++attempt) {
            const int number = 300 + (static_cast<int>(::getpid()) * 7 + attempt) % 600;
            const std::string n = std::to_string(number);
            if (std::filesystem::exists("/tmp/.X11-unix/X" + n) || std::filesystem::exists("/tmp/.X" + n + "-lock"))
                continue;
            server_ = ChildProcess({"Xvfb", ":" + n, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
            for (auto deadline = std::chrono::steady_clock::now() + 10s;
                 std::chrono::steady_clock::now() < deadline && server_.running(); std::this_thread::sleep_for(50ms))
                if (std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
                    name_ = ":" + n;
                    break;
                }
            if (name_.empty())
                server_.terminate();
        }
        if (!name_.empty())
            conn_ = xcb_connect(name_.c_str(), nullptr);
    }
    ~PrivateDisplay()
    {
        if (conn_)
            xcb_disconnect(conn_);
    }
    bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
    const std::string& name() const { return name_; }

    Shot shot() const
    {
        Shot s;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        s.width = screen->width_in_pixels;
        s.height = screen->height_in_pixels;
        auto reply = xcb_get_image_reply(conn_,
                                         xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                       static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height), ~0u),
                                         nullptr);
        if (reply) {
            const uint8_t* data = xcb_get_image_data(reply);
            s.bgrx.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        }
        if (s.bgrx.size() != static_cast<size_t>(s.width) * s.height * 4)
            s.width = s.height = 0;
        return s;
    }

    // xdotool on this display; its output when it succeeded.
    std::optional<std::string> xdotool(std::vector<std::string> args) const
    {
        std::vector<std::string> argv {"env", "DISPLAY=" + name_, "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        if (run_command(argv, &out) != 0)
            return std::nullopt;
        return out;
    }

private:
    ChildProcess server_;
    std::string name_;
    xcb_connection_t* conn_ = nullptr;
};

// The preview's allocated rectangle found by its deep fill: the margins around the canvas are
// at least 10 px, so a column and a row inside them run along the whole margin.
std::optional<app::Rect> find_preview(const Shot& shot, int central_width)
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
        studio_ = ChildProcess({"env", "DISPLAY=" + display_.name(), "HOME=" + home_.path().string(),
                                "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(), VL_STUDIO_BINARY},
                               (home_.path() / "studio.log").string());
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline && !window_;
             std::this_thread::sleep_for(100ms)) {
            if (auto out = display_.xdotool({"search", "--pid", std::to_string(studio_.pid()), "--name", "^vintralume studio$"}))
                if (!out->empty())
                    window_ = out->substr(0, out->find('\n'));
        }
        ASSERT_TRUE(window_) << read_file(home_.path() / "studio.log");
    }

    std::filesystem::path config_file() const { return home_.path() / ".config/vintralume/studio/config.json"; }

    // Keeps the picture for a person to look at when VL_TEST_SCREENSHOT_DIR names a folder.
    void keep(const Shot& shot, const std::string& name) const
    {
        if (const char* dir = std::getenv("VL_TEST_SCREENSHOT_DIR"); dir && *dir)
            shot.save_png(std::filesystem::path(dir) / name);
    }

    void mouse(std::vector<std::string> args)
    {
        ASSERT_TRUE(display_.xdotool(std::move(args)));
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
    const auto live_texture_shown = [](const Shot& shot, const app::Rect& canvas) {
        // Right of the captured window the screen is black, unlike the canvas's own fill.
        return shot.at(static_cast<int>(canvas.left + 0.85f * canvas.width()),
                       static_cast<int>(canvas.top + 0.3f * canvas.height())) == Pixel {0, 0, 0};
    };
    Shot before;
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
    EXPECT_FALSE(before.any_near(bar.right - 3, bar.bottom - 3, 2, is_amber));
    EXPECT_FALSE(before.any_near(bar.centre().x, bar.top - 1, 2, bright));

    move_to(bar.centre());
    mouse({"click", "1"});
    std::this_thread::sleep_for(300ms);
    const Shot selected = display_.shot();
    keep(selected, "preview-selected.png");
    EXPECT_TRUE(selected.any_near(bar.right - 3, bar.bottom - 3, 2, is_amber)) << "no grip";
    EXPECT_TRUE(selected.any_near(bar.centre().x, bar.top - 1, 2, bright)) << "no outline above the bar";
    EXPECT_TRUE(selected.any_near(bar.left - 1, bar.centre().y, 2, bright)) << "no outline left of the bar";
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
    const Shot moved = display_.shot();
    keep(moved, "preview-moved.png");
    const app::Rect moved_bar = app::normalized_rect_to_screen(
        canvas, text_bar_at(text_bar["x"].get<float>(), text_bar["y"].get<float>()));
    EXPECT_TRUE(moved.any_near(moved_bar.right - 3, moved_bar.bottom - 3, 2, is_amber)) << "no grip at the new place";
}

} // namespace
} // namespace vl::test
