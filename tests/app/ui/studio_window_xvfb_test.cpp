// The real studio under the session's Xvfb and PulseAudio, driven as a person would: started
// with a fresh home, looked at through its own screenshot, closed with WM_DELETE_WINDOW.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// The peers come from tests/peers/session.sh: a missing one is a failure.
void require_peers()
{
    const char* display = std::getenv("DISPLAY");
    const char* pulse = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(display && *display) << "DISPLAY is not set: start the peers (tests/peers/session.sh)";
    ASSERT_TRUE(pulse && *pulse) << "PULSE_SERVER is not set: start the peers (tests/peers/session.sh)";
}

struct XConnection {
    XConnection() : conn(xcb_connect(nullptr, nullptr)) {}
    ~XConnection() { xcb_disconnect(conn); }
    bool ok() const { return conn && !xcb_connection_has_error(conn); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root; }
    xcb_atom_t atom(const char* name) const
    {
        auto reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t {XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }
    xcb_connection_t* conn;
};

// The top-level window whose WM_NAME is `title` and whose WM_PID is `pid`.
std::optional<xcb_window_t> find_window(const XConnection& x, const std::string& title, int pid)
{
    const xcb_atom_t wm_pid = x.atom("_NET_WM_PID");
    auto tree = xcb_query_tree_reply(x.conn, xcb_query_tree(x.conn, x.root()), nullptr);
    if (!tree)
        return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto name = xcb_get_property_reply(
            x.conn, xcb_get_property(x.conn, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
        auto owner = xcb_get_property_reply(
            x.conn, xcb_get_property(x.conn, 0, children[i], wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (name && owner && xcb_get_property_value_length(owner) == 4) {
            const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                   static_cast<size_t>(xcb_get_property_value_length(name)));
            const uint32_t owner_pid = *static_cast<const uint32_t*>(xcb_get_property_value(owner));
            if (text == title && static_cast<int>(owner_pid) == pid)
                found = children[i];
        }
        std::free(name);
        std::free(owner);
    }
    std::free(tree);
    return found;
}

// What a window manager sends when the user closes a window.
void send_delete_window(const XConnection& x, xcb_window_t window)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = x.atom("WM_PROTOCOLS");
    event.data.data32[0] = x.atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x.conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(x.conn);
}

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Pixel& p) { return out << "(" << p.r << ", " << p.g << ", " << p.b << ")"; }

struct Picture {
    int width = 0, height = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels {nullptr, stbi_image_free};
    Pixel at(int x, int y) const
    {
        const stbi_uc* p = pixels.get() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

class StudioWindow : public testing::Test {
protected:
    void start()
    {
        require_peers();
        if (HasFatalFailure())
            return;
        studio_ = ChildProcess({"env", "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(),
                                "VL_STUDIO_SCREENSHOT=" + screenshot_path().string(), VL_STUDIO_BINARY},
                               (home_.path() / "studio.log").string());
    }
    std::filesystem::path screenshot_path() const { return home_.path() / "screenshot.png"; }

    std::optional<xcb_window_t> wait_for_window(const XConnection& x)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (auto window = find_window(x, "vintralume studio", studio_.pid()))
                return window;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    Picture wait_for_screenshot()
    {
        Picture picture;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            int channels = 0;
            picture.pixels.reset(stbi_load(screenshot_path().c_str(), &picture.width, &picture.height, &channels, 4));
            if (picture.pixels)
                break;
            std::this_thread::sleep_for(50ms);
        }
        return picture;
    }

    // The exit status, or none when it did not end within the time limit.
    std::optional<int> wait_for_exit(std::chrono::seconds limit)
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            if (!studio_.running())
                return studio_.wait();
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    TempDir home_;
    ChildProcess studio_;
};

TEST_F(StudioWindow, OpensWithTheBrandStripesAndClosesCleanlyOnWmDeleteWindow)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    XConnection x;
    ASSERT_TRUE(x.ok());
    const auto window = wait_for_window(x);
    ASSERT_TRUE(window) << read_file(home_.path() / "studio.log");

    const Picture shot = wait_for_screenshot();
    ASSERT_TRUE(shot.pixels) << read_file(home_.path() / "studio.log");
    EXPECT_EQ(shot.width, 1280);
    EXPECT_EQ(shot.height, 780);
    // The four stripes along the top, left to right, in the palette's colours.
    const Pixel stripes[4] = {{226, 169, 40}, {110, 154, 126}, {184, 80, 46}, {92, 127, 166}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shot.at(shot.width * (2 * i + 1) / 8, 1), stripes[i]) << "stripe " << i;
    // The header's brand line is drawn from the font atlas in the text colour.
    int text_pixels = 0;
    for (int y = 3; y < 32; ++y)
        for (int x = 0; x < 300; ++x)
            text_pixels += shot.at(x, y) == Pixel {242, 239, 232};
    EXPECT_GT(text_pixels, 100);
    // The header's and the sidebar's fills.
    EXPECT_EQ(shot.at(shot.width / 2, 12), (Pixel {23, 23, 21}));
    // (the sidebar's margin: its scroll bar may take the right edge)
    EXPECT_EQ(shot.at(shot.width - 290, shot.height - 60), (Pixel {29, 29, 27}));

    send_delete_window(x, *window);
    const auto status = wait_for_exit(5s);
    ASSERT_TRUE(status) << "the studio did not end after WM_DELETE_WINDOW";
    EXPECT_EQ(*status, 0) << read_file(home_.path() / "studio.log");
    // A normal run leaves no crash log.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config/vintralume/studio/crash.log"));
}

// Without an X server the window cannot open: the error is written to the crash log and to
// standard error, and the process ends with status 1.
TEST(StudioWindowFailure, NoDisplayIsARunFailure)
{
    TempDir home;
    std::string output;
    const int status = run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.path().string(),
                                    "XDG_CONFIG_HOME=" + home.path().string(), "sh", "-c",
                                    std::string(VL_STUDIO_BINARY) + " 2>&1"},
                                   &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Error: glfwInit fallo"), std::string::npos) << output;
    const std::string log = read_file(home.path() / "vintralume" / "studio" / "crash.log");
    EXPECT_NE(log.find("] [RUN_FAILED] glfwInit fallo"), std::string::npos) << log;
    EXPECT_EQ(log.find("[PANIC]"), std::string::npos) << log;
}

} // namespace
} // namespace vl::test
