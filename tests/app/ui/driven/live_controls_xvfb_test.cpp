// The real studio under the session's Xvfb and PulseAudio with a local nginx-rtmp destination in
// its settings, driven by the keyboard as a person would: Ctrl+Shift+L goes live and stops,
// Ctrl+Shift+R records and stops; the server and the recordings folder are checked with ffmpeg.

#include "core/config.hpp"
#include "core/config_file.hpp"
#include "support/eventually.hpp"
#include "support/media_probe.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// The window's pixels as the X server holds them (what a person sees).
struct Grab {
    int width = 0, height = 0;
    std::vector<uint8_t> bgrx;
    // Four bytes per pixel, stored blue, green, red, so the order is reversed here. There is no
    // bounds check: the point must lie inside a grab that is not empty. At width 1280, (160, 1)
    // starts at byte (1280 + 160) * 4 = 5760.
    Rgb at(int x, int y) const
    {
        const uint8_t* p = bgrx.data() + (static_cast<size_t>(y) * width + x) * 4;
        return {p[2], p[1], p[0]};
    }
    // Pixels of exactly `colour` inside the rectangle.
    int count(Rgb colour, int x0, int y0, int x1, int y1) const
    {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += at(x, y) == colour;
        return n;
    }
};

// Runs one studio per test against its own home folder and RTMP server. The test calls start()
// first, which sets window_; press(), grab() and close_window() all depend on that id. conn_ is a
// separate X connection, used to read the window's pixels and to ask it to close.
class LiveControlsWindow : public testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        const char* pulse = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(display && *display) << "DISPLAY is not set: start the peers (tests/peers/session.sh)";
        ASSERT_TRUE(pulse && *pulse) << "PULSE_SERVER is not set: start the peers (tests/peers/session.sh)";
        ASSERT_TRUE(have_program("xdotool")) << "xdotool is missing";
        ASSERT_TRUE(have_media_tools()) << "ffmpeg/ffprobe are missing";
        ASSERT_TRUE(server_.ok()) << server_.error();
        // A null display name makes xcb read DISPLAY, which was checked above.
        conn_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for.
        ASSERT_FALSE(xcb_connection_has_error(conn_));
    }
    void TearDown() override
    {
        // Still running only when a test stopped before close_window() had ended the studio.
        if (studio_.running())
            studio_.terminate();
        // Null when SetUp stopped at an earlier assertion; TearDown runs in that case too.
        if (conn_)
            xcb_disconnect(conn_);
    }

    // Settings with the local server as the one destination and the recordings in the home.
    void write_settings()
    {
        core::StudioConfig config = core::StudioConfig::defaults();
        core::StreamDestination destination;
        destination.id = "local";
        destination.label = "Servidor local";
        destination.ingest_url = server_.url();
        destination.stream_key = "prueba";
        destination.enabled = true;
        // Replaces the default destinations, so the local server is the only one the studio can
        // stream to.
        config.destinations = {destination};
        config.output.recording_dir = recordings().string();
        config.output.auto_update = false;
        std::string text;
        ASSERT_TRUE(core::serialize_config(config, text));
        const auto folder = home_.path() / ".config/vintralume/studio";
        std::filesystem::create_directories(folder);
        write_file(folder / "config.json", text);
    }
    std::filesystem::path recordings() const { return home_.path() / "grabaciones"; }

    void start()
    {
        write_settings();
        // HOME and both XDG folders point into the temporary home, so the studio reads the
        // settings just written and not those of the person running the test.
        studio_ = ChildProcess({"env", "HOME=" + home_.path().string(),
                                "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(), VL_STUDIO_BINARY},
                               (home_.path() / "studio.log").string());
        std::string out;
        ASSERT_EQ(run_command({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(studio_.pid()),
                               "--name", "^vintralume studio$"},
                              &out),
                  0)
            << read_file(home_.path() / "studio.log");
        // stoul stops at the first character that is not a digit, so the first id is used if
        // xdotool prints several lines.
        window_ = static_cast<xcb_window_t>(std::stoul(out));
        ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(window_)}), 0);
        // Mapped is not yet drawn: wait for the brand stripes, then for the bars to settle.
        ASSERT_TRUE(eventually(
            [&] {
                // The width test comes first because at() must not read an empty grab. In a window
                // 1280 wide the point looked at is (160, 1).
                const Grab g = grab();
                return g.width > 0 && g.at(g.width / 8, 1) == Rgb {226, 169, 40};
            },
            20s))
            << read_file(home_.path() / "studio.log");
        std::this_thread::sleep_for(500ms);
    }

    // The keys go to whichever window has the focus, so the focus is set again before each press.
    // The whole chord goes down and comes up in one xdotool call each.
    void press(const std::string& keys)
    {
        ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(window_)}), 0);
        // Held a moment, as a person's fingers are: the modifiers are read once per frame.
        ASSERT_EQ(run_command({"xdotool", "keydown", keys}), 0);
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(run_command({"xdotool", "keyup", keys}), 0);
    }

    // Asks for the size anew each time, then copies the pixels of the whole window. The replies
    // are allocated by xcb and freed here. On failure the result has width 0, which a caller must
    // check before using at().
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
        // g already holds a width and height but no pixels, so a fresh empty Grab is returned
        // instead.
        if (!image)
            return {};
        // This pointer leads into the reply itself, so the bytes are copied before the reply is
        // freed.
        const uint8_t* data = xcb_get_image_data(image);
        g.bgrx.assign(data, data + xcb_get_image_data_length(image));
        std::free(image);
        return g;
    }

    // Red pixels of the header right of the brand mark: the "EN VIVO" pill.
    int header_red(const Grab& g) const { return g.count({184, 80, 46}, 60, 3, g.width - 300, 50); }

    // Sends the message a window manager sends when the close button is clicked. The studio can
    // then end by its own path and its exit status can be checked, which killing the process would
    // not allow.
    void close_window()
    {
        auto atom = [&](const char* name) {
            // The 0 means the atom is created if the server does not know it yet. A failed reply
            // gives XCB_ATOM_NONE, and freeing a null reply is harmless.
            auto reply = xcb_intern_atom_reply(
                conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t value = reply ? reply->atom : xcb_atom_t {XCB_ATOM_NONE};
            std::free(reply);
            return value;
        };
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        // The data is read as 32-bit values: the protocol's atom first, then the time.
        event.format = 32;
        event.window = window_;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        // xcb buffers requests. Without the flush the event could stay in this process while the
        // wait below runs out.
        xcb_flush(conn_);
        ASSERT_TRUE(eventually([&] { return !studio_.running(); }, 10s)) << "the studio did not end";
        EXPECT_EQ(studio_.wait(), 0) << read_file(home_.path() / "studio.log");
    }

    std::vector<std::filesystem::path> mp4_files() const
    {
        std::vector<std::filesystem::path> files;
        // With an error code, a folder that does not exist gives an empty list instead of an
        // exception, as when nothing has been recorded.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(recordings(), ec))
            if (entry.path().extension() == ".mp4")
                files.push_back(entry.path());
        return files;
    }

    // Members are destroyed in reverse order, so studio_ goes before the home folder and the
    // server it uses.
    NginxRtmp server_;
    TempDir home_;
    ChildProcess studio_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

// Follows one live session from both ends: the server's log shows that publishing began, the
// header's pill shows the studio's own state, and the server's recording is probed after the
// disconnect.
TEST_F(LiveControlsWindow, CtrlShiftLGoesLiveAndStopsWithAStreamThatDecodes)
{
    start();
    // A fatal assertion inside start() returns only from start(), so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(header_red(grab()), 0) << "a live pill before going live";

    press("ctrl+shift+l");
    ASSERT_TRUE(eventually([&] { return server_.log().find("publish") != std::string::npos; }, 20s))
        << server_.log() << read_file(home_.path() / "studio.log");
    // The red pill is in the header while live.
    ASSERT_TRUE(eventually([&] { return header_red(grab()) > 150; }, 5s));
    // Lets the stream run for a while, so the recording has something to decode.
    std::this_thread::sleep_for(3s);

    press("ctrl+shift+l");
    // The same shortcut stops the stream. The recording is looked at only after the server has
    // seen the publisher leave.
    ASSERT_TRUE(server_.wait_for_disconnects(1, 20s)) << server_.log() << read_file(home_.path() / "studio.log");
    EXPECT_TRUE(eventually([&] { return header_red(grab()) == 0; }, 5s)) << "the live pill stayed";

    const auto flv = server_.recording("prueba");
    const auto streams = probe_streams(flv);
    // at() would throw on a missing key. Comparing an empty string instead gives an ordinary
    // failure and lets the remaining checks run.
    EXPECT_EQ(streams.count("video.codec_name") ? streams.at("video.codec_name") : "", "h264");
    EXPECT_EQ(streams.count("audio.codec_name") ? streams.at("audio.codec_name") : "", "aac");
    const DecodeCheck check = decode_file(flv);
    EXPECT_TRUE(check.clean()) << check.errors;
    // Going live and recording are separate: streaming must not write a file into the recordings
    // folder.
    EXPECT_TRUE(mp4_files().empty()) << "live alone wrote an MP4";

    close_window();
}

// The counterpart of the live test: recording must leave one decodable file and must not publish
// anything.
TEST_F(LiveControlsWindow, CtrlShiftRTwiceLeavesAnMp4)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    press("ctrl+shift+r");
    std::this_thread::sleep_for(3s);
    press("ctrl+shift+r");

    // Exactly one file is expected; a second one would keep this condition false.
    ASSERT_TRUE(eventually([&] { return mp4_files().size() == 1; }, 10s)) << read_file(home_.path() / "studio.log");
    const auto file = mp4_files().front();
    EXPECT_TRUE(file.filename().string().starts_with("vintralume-")) << file;
    const auto streams = probe_streams(file);
    EXPECT_EQ(streams.count("video.codec_name") ? streams.at("video.codec_name") : "", "h264");
    const DecodeCheck check = decode_file(file);
    EXPECT_TRUE(check.clean()) << check.errors;
    // Nothing went out to the server.
    EXPECT_EQ(server_.log().find("publish"), std::string::npos);

    close_window();
}

} // namespace
} // namespace vl::test
