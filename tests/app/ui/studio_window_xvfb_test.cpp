// The real studio under the session's Xvfb and PulseAudio, driven as a person would: started
// with a fresh home, looked at through its own screenshot, closed with WM_DELETE_WINDOW.

#include "app/ui/support/studio_under_x.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

struct XConnection {
    XConnection() : conn(xcb_connect(nullptr, nullptr)) {}
    ~XConnection() { xcb_disconnect(conn); }
    bool ok() const { return conn && !xcb_connection_has_error(conn); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root; }
    xcb_atom_t atom(const char* name) const { return intern_atom(conn, name); }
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

class StudioWindow : public testing::Test {
protected:
    void start()
    {
        require_peers();
        if (HasFatalFailure())
            return;
        studio_ = start_studio(home_.path(), {"VL_STUDIO_SCREENSHOT=" + screenshot_path().string()});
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
            if (picture.load(screenshot_path()))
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

    send_delete_window(x.conn, *window);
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
