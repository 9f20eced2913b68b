// The destination editor and the channel sign-in window in the real studio under an Xvfb of the
// test's own, opened and filled with xdotool as a person would; looked at through the X server's
// pixels (written as PNG beside the test's home, and into $VL_TEST_SCREENSHOT_DIR when it is set).

#include "core/config.hpp"
#include "core/config_file.hpp"
#include "platform/data_protection.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

struct Rect {
    int x0, y0, x1, y1;
};

// The window's pixels as the X server holds them (what a person sees).
struct Grab {
    int width = 0, height = 0;
    std::vector<uint8_t> bgrx;
    Rgb at(int x, int y) const
    {
        const uint8_t* p = bgrx.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[2], p[1], p[0]};
    }
    int count(Rgb colour, Rect r) const
    {
        int n = 0;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x)
                n += at(x, y) == colour;
        return n;
    }
    // Pixels of the message's red hue (its small anti-aliased text seldom reaches the full colour).
    int count_reddish(Rect r) const
    {
        int n = 0;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const Rgb p = at(x, y);
                n += p.r > 120 && p.r - p.g > 40 && p.r - p.b > 40;
            }
        return n;
    }
    void write_png(const std::filesystem::path& path) const
    {
        std::vector<uint8_t> rgba(bgrx.size());
        for (size_t i = 0; i + 3 < bgrx.size(); i += 4) {
            rgba[i] = bgrx[i + 2];
            rgba[i + 1] = bgrx[i + 1];
            rgba[i + 2] = bgrx[i];
            rgba[i + 3] = 255;
        }
        stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4);
    }
};

constexpr Rgb amber {226, 169, 40};
// The two windows, centred in the 1280 × 780 studio: the editor's "Guardar destino", the sign-in window's message line and button.
constexpr Rect save_button {430, 470, 538, 495};
constexpr Rect message_line {436, 422, 700, 432};
constexpr Rect connect_button {440, 436, 558, 462}; // before the message moves it down

class DestinationWindows : public testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        const char* pulse = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(display && *display) << "DISPLAY is not set: start the peers (tests/peers/session.sh)";
        ASSERT_TRUE(pulse && *pulse) << "PULSE_SERVER is not set: start the peers (tests/peers/session.sh)";
        ASSERT_TRUE(have_program("xdotool")) << "xdotool is missing";
        ASSERT_TRUE(have_program("Xvfb")) << "Xvfb is missing";
        // A display of its own: the pointer's clicks must land on this studio, not on another
        // test's window on the shared display.
        for (int attempt = 0; attempt < 40 && display_.empty(); ++attempt) {
            const std::string n = std::to_string(1000 + (static_cast<int>(::getpid()) * 11 + attempt) % 500);
            if (std::filesystem::exists("/tmp/.X11-unix/X" + n) || std::filesystem::exists("/tmp/.X" + n + "-lock"))
                continue;
            xvfb_ = ChildProcess({"Xvfb", ":" + n, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
            for (auto deadline = std::chrono::steady_clock::now() + 10s;
                 std::chrono::steady_clock::now() < deadline && xvfb_.running(); std::this_thread::sleep_for(50ms))
                if (std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
                    display_ = ":" + n;
                    break;
                }
            if (display_.empty())
                xvfb_.terminate();
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        conn_ = xcb_connect(display_.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
    }
    void TearDown() override
    {
        if (studio_.running())
            studio_.terminate();
        if (conn_)
            xcb_disconnect(conn_);
        if (xvfb_.running())
            xvfb_.terminate();
    }

    // xdotool on the test's own display.
    int xdotool(std::vector<std::string> args, std::string* out = nullptr) const
    {
        std::vector<std::string> argv {"env", "DISPLAY=" + display_, "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, out);
    }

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
        studio_ = ChildProcess({"env", "DISPLAY=" + display_, "HOME=" + home_.path().string(),
                                "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(), VL_STUDIO_BINARY},
                               (home_.path() / "studio.log").string());
        std::string out;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(studio_.pid()),
                               "--name", "^vintralume studio$"},
                              &out),
                  0)
            << read_file(home_.path() / "studio.log");
        window_ = static_cast<xcb_window_t>(std::stoul(out));
        ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(window_)}), 0);
        std::this_thread::sleep_for(1s); // a settled layout
    }

    void click(int x, int y)
    {
        ASSERT_EQ(xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(x),
                               std::to_string(y)}),
                  0);
        std::this_thread::sleep_for(100ms); // hovered for a frame first, as a pointer is
        ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
        std::this_thread::sleep_for(80ms);
        ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
        std::this_thread::sleep_for(150ms);
    }
    void type(const std::string& text)
    {
        ASSERT_EQ(xdotool({"type", "--delay", "60", text}), 0);
        std::this_thread::sleep_for(150ms);
    }
    void key(const std::string& name)
    {
        ASSERT_EQ(xdotool({"keydown", name}), 0);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(xdotool({"keyup", name}), 0);
        std::this_thread::sleep_for(150ms);
    }

    Grab grab() const
    {
        Grab g;
        auto geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window_), nullptr);
        if (!geometry)
            return g;
        g.width = geometry->width;
        g.height = geometry->height;
        std::free(geometry);
        auto image = xcb_get_image_reply(conn_,
                                         xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0,
                                                       static_cast<uint16_t>(g.width), static_cast<uint16_t>(g.height),
                                                       ~0u),
                                         nullptr);
        if (!image)
            return {};
        const uint8_t* data = xcb_get_image_data(image);
        g.bgrx.assign(data, data + xcb_get_image_data_length(image));
        std::free(image);
        return g;
    }
    void keep(const Grab& g, const std::string& name) const
    {
        g.write_png(home_.path() / name);
        if (const char* dir = std::getenv("VL_TEST_SCREENSHOT_DIR"); dir && *dir)
            g.write_png(std::filesystem::path(dir) / name);
    }

    void close_window()
    {
        auto atom = [&](const char* name) {
            auto reply = xcb_intern_atom_reply(
                conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t value = reply ? reply->atom : xcb_atom_t {XCB_ATOM_NONE};
            std::free(reply);
            return value;
        };
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window_;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(conn_);
        ASSERT_TRUE(eventually([&] { return !studio_.running(); }, 10s)) << "the studio did not end";
        EXPECT_EQ(studio_.wait(), 0) << read_file(home_.path() / "studio.log");
    }

    ChildProcess xvfb_;
    std::string display_;
    TempDir home_;
    ChildProcess studio_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

TEST_F(DestinationWindows, AddsADestinationThroughTheEditorAndShowsTheSignInWindow)
{
    start();
    ASSERT_FALSE(HasFatalFailure());

    // The sidebar's sign-in button: the first chip-filled row down its left edge under the tabs.
    // (waited for: the first frames may not have reached the X server yet)
    Grab first;
    int sign_in_top = 0;
    eventually([&] {
        first = grab();
        for (int y = 100; y < 400 && !sign_in_top; ++y)
            if (first.width > 1010 && first.at(1010, y) == Rgb {46, 46, 41})
                sign_in_top = y;
        return sign_in_top > 0;
    }, 20s);
    keep(first, "studio.png");
    ASSERT_GT(sign_in_top, 0) << "no sign-in button in the sidebar";
    // "+ Agregar" at the right of the "Destinos" heading just above it: its lower border.
    int add_bottom = 0;
    for (int y = sign_in_top - 2; y > sign_in_top - 50 && !add_bottom; --y)
        if (!(first.at(1214, y) == Rgb {29, 29, 27}))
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
    EXPECT_EQ(grab().count_reddish(message_line), 0);
    click(498, 448); // "Conectar mi canal"
    ASSERT_TRUE(eventually([&] { return grab().count_reddish(message_line) > 40; }, 5s)) << "no message";
    keep(grab(), "cms_connect_message.png");
    click(848, 266); // the title bar's close button
    ASSERT_TRUE(eventually([&] { return grab().count_reddish(message_line) == 0; }, 5s))
        << "the window stayed open";

    close_window();
}

} // namespace
} // namespace vl::test
