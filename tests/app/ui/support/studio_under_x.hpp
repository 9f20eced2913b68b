#pragma once
// What the tests of the real studio window share: the peers they need, the studio started with a
// home of its own, an X server of a test's own, and the window's pixels as the X server or a PNG
// holds them.

#include "media/image_cache.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

// The peers come from tests/peers/session.sh: a missing one is a failure.
inline void require_peers()
{
    const char* display = std::getenv("DISPLAY");
    const char* pulse = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(display && *display) << "DISPLAY is not set: start the peers (tests/peers/session.sh)";
    ASSERT_TRUE(pulse && *pulse) << "PULSE_SERVER is not set: start the peers (tests/peers/session.sh)";
}

// The display the session's peers run (DISPLAY).
inline std::string session_display() { return std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""; }

// xdotool on `display`; its output in `out` when given. Returns its exit status.
inline int xdotool(const std::string& display, const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> argv {"env", "DISPLAY=" + display, "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, out);
}

// The studio with its settings, data and log inside `home` (the log is home/studio.log);
// `env` is set on top, e.g. DISPLAY=... for a display of the test's own.
inline ChildProcess start_studio(const std::filesystem::path& home, const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                             "XDG_DATA_HOME=" + (home / ".local/share").string(), VL_STUDIO_BINARY});
    return ChildProcess(argv, (home / "studio.log").string());
}

// An X server of the test's own: the pointer's clicks land on this test's studio, and no other
// test's window covers it. The display number is picked from [first, first + span) by the
// process id, so tests running side by side seldom try the same one.
class PrivateXvfb {
public:
    PrivateXvfb(int first, int span, const std::string& screen)
    {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 40 && name_.empty(); ++attempt) {
            const std::string n = std::to_string(first + (static_cast<int>(::getpid()) * 7 + attempt) % span);
            if (std::filesystem::exists("/tmp/.X11-unix/X" + n) || std::filesystem::exists("/tmp/.X" + n + "-lock"))
                continue;
            server_ = ChildProcess({"Xvfb", ":" + n, "-screen", "0", screen, "-nolisten", "tcp"});
            for (auto deadline = std::chrono::steady_clock::now() + 10s;
                 std::chrono::steady_clock::now() < deadline && server_.running(); std::this_thread::sleep_for(50ms))
                if (std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
                    name_ = ":" + n;
                    break;
                }
            if (name_.empty())
                server_.terminate();
        }
    }
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    ChildProcess server_;
    std::string name_;
};

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
    bool near(const Pixel& o, int tolerance = 3) const
    {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
};
inline std::ostream& operator<<(std::ostream& out, const Pixel& p)
{
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

struct Box {
    int x0, y0, x1, y1;
};

// A window's (or the whole screen's) pixels as the X server holds them: what a person sees.
struct XPixels {
    int width = 0, height = 0;
    std::vector<uint8_t> bgrx; // 24-bit depth, BGRX
    // Outside the picture (or with no picture, when the grab failed): no colour at all, so a
    // check fails instead of reading past the buffer.
    Pixel at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height ||
            bgrx.size() < (static_cast<size_t>(y) * width + x + 1) * 4)
            return {-1, -1, -1};
        const uint8_t* p = bgrx.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[2], p[1], p[0]};
    }
    // Pixels of exactly `colour` inside the box.
    int count(Pixel colour, Box box) const
    {
        int n = 0;
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                n += at(x, y) == colour;
        return n;
    }
    void save_png(const std::filesystem::path& path) const
    {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            rgb[i * 3] = bgrx[i * 4 + 2];
            rgb[i * 3 + 1] = bgrx[i * 4 + 1];
            rgb[i * 3 + 2] = bgrx[i * 4];
        }
        stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3);
    }
};

// Empty (width 0) when the drawable is gone or the image is not the size it claims.
inline XPixels read_pixels(xcb_connection_t* conn, xcb_drawable_t drawable)
{
    XPixels g;
    auto geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, drawable), nullptr);
    if (!geometry)
        return g;
    g.width = geometry->width;
    g.height = geometry->height;
    std::free(geometry);
    auto image = xcb_get_image_reply(conn,
                                     xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0,
                                                   static_cast<uint16_t>(g.width), static_cast<uint16_t>(g.height), ~0u),
                                     nullptr);
    if (!image)
        return {};
    const uint8_t* data = xcb_get_image_data(image);
    g.bgrx.assign(data, data + xcb_get_image_data_length(image));
    std::free(image);
    if (g.bgrx.size() != static_cast<size_t>(g.width) * g.height * 4)
        return {};
    return g;
}

// A picture read from a PNG file (RGBA).
struct Picture {
    int width = 0, height = 0;
    std::optional<std::vector<uint8_t>> pixels;
    // False while the file is missing or not yet a whole PNG.
    bool load(const std::filesystem::path& path)
    {
        auto image = vl::media::decode_image_file(path.string());
        if (!image)
            return false;
        width = static_cast<int>(image->width);
        height = static_cast<int>(image->height);
        pixels = std::move(image->pixels);
        return true;
    }
    Pixel at(int x, int y) const
    {
        const uint8_t* p = pixels->data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

inline xcb_atom_t intern_atom(xcb_connection_t* conn, const char* name)
{
    auto reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                       nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t {XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// What a window manager sends when the user closes a window.
inline void send_delete_window(xcb_connection_t* conn, xcb_window_t window)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern_atom(conn, "WM_PROTOCOLS");
    event.data.data32[0] = intern_atom(conn, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn);
}

// Closes the studio's window as a person would; it must end within 10 s with status 0.
inline void close_studio(xcb_connection_t* conn, xcb_window_t window, ChildProcess& studio,
                         const std::filesystem::path& home)
{
    using namespace std::chrono_literals;
    send_delete_window(conn, window);
    ASSERT_TRUE(eventually([&] { return !studio.running(); }, 10s)) << "the studio did not end";
    EXPECT_EQ(studio.wait(), 0) << read_file(home / "studio.log");
}

// A test of the real studio in a home of its own, its window read back through an X connection.
class StudioUnderXTest : public testing::Test {
protected:
    void TearDown() override
    {
        if (studio_.running())
            studio_.terminate();
        if (conn_)
            xcb_disconnect(conn_);
    }

    XPixels grab() const { return read_pixels(conn_, window_); }
    void close_window() { close_studio(conn_, window_, studio_, home_.path()); }

    TempDir home_;
    ChildProcess studio_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

// The same on an X server of the test's own (displays first .. first + count - 1), so no other
// test's window covers this studio or takes its clicks.
class StudioOnOwnDisplayTest : public StudioUnderXTest {
protected:
    void open_own_display(int first, int count, const std::string& screen)
    {
        ASSERT_NO_FATAL_FAILURE(require_peers());
        ASSERT_TRUE(have_program("xdotool")) << "xdotool is missing";
        ASSERT_TRUE(have_program("Xvfb")) << "Xvfb is missing";
        xvfb_.emplace(first, count, screen);
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        display_ = xvfb_->name();
        conn_ = xcb_connect(display_.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
    }
    void TearDown() override
    {
        StudioUnderXTest::TearDown();
        xvfb_.reset();
    }

    std::optional<PrivateXvfb> xvfb_;
    std::string display_;
};

} // namespace vl::test
