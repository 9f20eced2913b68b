// The real studio under the session's Xvfb and PulseAudio with a local nginx-rtmp destination in
// its settings, driven by the keyboard as a person would: Ctrl+Shift+L goes live and stops,
// Ctrl+Shift+R records and stops; the server and the recordings folder are checked with ffmpeg.

#include "app/ui/support/studio_under_x.hpp"
#include "core/config.hpp"
#include "core/config_file.hpp"
#include "support/media_probe.hpp"
#include "support/nginx_rtmp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {
namespace {

using namespace std::chrono_literals;

class LiveControlsWindow : public StudioUnderXTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(require_peers());
        ASSERT_TRUE(have_program("xdotool")) << "xdotool is missing";
        ASSERT_TRUE(have_media_tools()) << "ffmpeg/ffprobe are missing";
        ASSERT_TRUE(server_.ok()) << server_.error();
        conn_ = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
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

    void start(const std::vector<std::string>& env = {})
    {
        write_settings();
        studio_ = start_studio(home_.path(), env);
        std::string out;
        ASSERT_EQ(xdotool(session_display(),
                          {"search", "--sync", "--onlyvisible", "--pid", std::to_string(studio_.pid()), "--name",
                           "^vintralume studio$"},
                          &out),
                  0)
            << read_file(home_.path() / "studio.log");
        window_ = static_cast<xcb_window_t>(std::stoul(out));
        ASSERT_EQ(xdotool(session_display(), {"windowfocus", "--sync", std::to_string(window_)}), 0);
        // Mapped is not yet drawn: wait for the brand stripes, then for the bars to settle.
        ASSERT_TRUE(eventually(
            [&] {
                const XPixels g = grab();
                return g.width > 0 && g.at(g.width / 8, 1) == Pixel {226, 169, 40};
            },
            20s))
            << read_file(home_.path() / "studio.log");
        std::this_thread::sleep_for(500ms);
    }

    void press(const std::string& keys)
    {
        ASSERT_EQ(xdotool(session_display(), {"windowfocus", "--sync", std::to_string(window_)}), 0);
        // Held a moment, as a person's fingers are: the modifiers are read once per frame.
        ASSERT_EQ(xdotool(session_display(), {"keydown", keys}), 0);
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(xdotool(session_display(), {"keyup", keys}), 0);
    }

    // Red pixels of the header right of the brand mark: the "EN VIVO" pill.
    int header_red(const XPixels& g) const { return g.count({184, 80, 46}, {60, 3, g.width - 300, 50}); }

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

    // A stand-in xdg-open first on PATH: it writes down the folder it was asked to open.
    std::vector<std::string> recording_opener()
    {
        const auto bin = home_.path() / "bin";
        std::filesystem::create_directories(bin);
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        return {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    }
    std::filesystem::path opened_file() const { return home_.path() / "opened.txt"; }

    // The notice bar's frame, found by its green border in a column of the central area: its
    // vertical middle and its right edge.
    std::optional<std::pair<int, int>> notice_frame(const XPixels& g) const
    {
        const Pixel green {110, 154, 126};
        const int column = 300;
        int top = -1, bottom = -1;
        for (int y = 40; y < 200; ++y)
            if (g.at(column, y).near(green, 30)) {
                if (top < 0)
                    top = y;
                else if (y > top + 10) {
                    bottom = y;
                    break;
                }
            }
        if (bottom < 0)
            return std::nullopt;
        const int middle = (top + bottom) / 2;
        for (int x = g.width - 296; x > column; --x)
            if (g.at(x, middle).near(green, 30))
                return std::pair {middle, x};
        return std::nullopt;
    }
    void click_at(int x, int y)
    {
        const std::string w = std::to_string(window_);
        ASSERT_EQ(xdotool(session_display(), {"mousemove", "--window", w, std::to_string(x), std::to_string(y)}), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(xdotool(session_display(), {"click", "1"}), 0);
        std::this_thread::sleep_for(300ms);
    }

    NginxRtmp server_;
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

TEST_F(LiveControlsWindow, TheSavedRecordingNoticeOpensItsFolderAndCloses)
{
    start(recording_opener());
    ASSERT_FALSE(HasFatalFailure());
    press("ctrl+shift+r");
    std::this_thread::sleep_for(2s);
    press("ctrl+shift+r");
    ASSERT_TRUE(eventually([&] { return mp4_files().size() == 1; }, 10s)) << read_file(home_.path() / "studio.log");

    std::optional<std::pair<int, int>> frame;
    ASSERT_TRUE(eventually([&] { return (frame = notice_frame(grab())).has_value(); }, 5s)) << "no notice bar";
    const auto [middle, right] = *frame;
    // From the frame's right edge: its 12-point margin, "X", 8 points, then "Abrir carpeta".
    click_at(right - 90, middle);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened_file()); }, 5s)) << "\"Abrir carpeta\" opened nothing";
    std::string opened = read_file(opened_file());
    opened = opened.substr(0, opened.find('\n'));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(opened, recordings(), ec)) << opened;
    EXPECT_EQ(notice_frame(grab()), frame) << "the notice went away with \"Abrir carpeta\"";

    click_at(right - 12 - 8, middle);
    // (the preview, a capture of this screen, may show a picture of the bar further down)
    const auto bar_shown = [&] {
        const auto found = notice_frame(grab());
        return found && found->first == middle && found->second == right;
    };
    EXPECT_TRUE(eventually([&] { return !bar_shown(); }, 5s)) << "\"X\" left the notice";
    // Closing the notice opened nothing more.
    EXPECT_EQ(read_file(opened_file()), opened + "\n");

    close_window();
}

} // namespace
} // namespace vl::test
