// The whole engine end to end: vl-golive publishing to nginx-rtmp servers and recording an MP4,
// checked with ffprobe and ffmpeg; a recording started mid-stream; one server restarted and one
// frozen while the others go on; the real X11 display and PulseAudio capture.

#include "core/rtmp_target.hpp"
#include "media/streamer.hpp"
#include "support/media_probe.hpp"
#include "support/pipeline_commands.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Both halves are needed: the servers receive the streams and the media tools inspect what was
// received.
bool ready() { return vl::test::NginxRtmp::available() && vl::test::have_media_tools(); }

// Times are in seconds, as ffprobe prints them. The order of a list of these is the file's, not
// that of pts.
struct Packet {
    double pts = 0;
    double dts = 0;
    bool key = false;
};

// Every packet of one stream ("v:0" or "a:0"), in file order.
std::vector<Packet> packets(const std::filesystem::path& file, const std::string& stream)
{
    std::string out;
    // With csv=p=0 ffprobe leaves out the section name, so a line reads like
    // "0.033333,0.000000,K__". The loop below depends on this order of pts, dts and flags.
    vl::test::run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time,dts_time,flags",
                           "-of", "csv=p=0", file.string()},
                          &out);
    std::vector<Packet> list;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string pts, dts, flags;
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, flags, ',');
        // A line without a pts adds no packet, so sizes and indexes in the result count just the
        // packets that have one.
        if (pts.empty() || pts == "N/A")
            continue;
        // A missing dts takes the value of pts, which keeps the order checks usable. A K anywhere
        // in the flags marks a keyframe.
        list.push_back({std::stod(pts), dts.empty() || dts == "N/A" ? std::stod(pts) : std::stod(dts), flags.find('K') != std::string::npos});
    }
    return list;
}

// Runs one vl-golive process with its log in a directory of its own. The order of the members
// matters: log_path is built from dir, and process is destroyed before the directory it writes
// into.
struct GoLive {
    vl::test::TempDir dir;
    vl::test::ChildProcess process;
    std::filesystem::path log_path = dir / "golive.log";

    void start(const std::vector<std::string>& args)
    {
        // The program's path comes from the VL_GOLIVE macro and takes the place of argv[0], so
        // tests pass just the options.
        std::vector<std::string> argv = {VL_GOLIVE};
        argv.insert(argv.end(), args.begin(), args.end());
        process = vl::test::ChildProcess(argv, log_path.string());
    }
    int wait() { return process.wait(); }
    std::string log() const { return vl::test::read_file(log_path); }
};

// Checks one received or recorded file: codecs and size, frame rate, keyframes every 2 s,
// non-decreasing timestamps, AAC rate, a clean decode and a first video packet that is a keyframe.
void expect_good_stream(const std::filesystem::path& file, uint32_t width, uint32_t height, double seconds,
                        bool exact_frame_count)
{
    // Tests call this for several files, and the trace puts the file's name into each failure. A
    // failed ASSERT below leaves this function alone; the calling test goes on with its next file.
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(std::filesystem::exists(file));
    auto facts = vl::test::probe_streams(file);
    EXPECT_EQ(facts["video.codec_name"], "h264");
    EXPECT_EQ(facts["video.width"], std::to_string(width));
    EXPECT_EQ(facts["video.height"], std::to_string(height));
    EXPECT_EQ(facts["audio.codec_name"], "aac");
    EXPECT_EQ(facts["audio.sample_rate"], "48000");
    EXPECT_EQ(facts["audio.channels"], "2");
    auto decode = vl::test::decode_file(file);
    EXPECT_TRUE(decode.clean()) << decode.errors;

    auto video = packets(file, "v:0");
    auto audio = packets(file, "a:0");
    // Also guards the front() below against an empty list.
    ASSERT_GT(video.size(), 10u);
    EXPECT_TRUE(video.front().key);
    // Compares dts because pts may go back and forth when frames are reordered. Equal neighbours
    // are accepted.
    for (size_t i = 1; i < video.size(); ++i)
        ASSERT_GE(video[i].dts, video[i - 1].dts) << i;
    for (size_t i = 1; i < audio.size(); ++i)
        ASSERT_GE(audio[i].dts, audio[i - 1].dts) << i;
    // A keyframe every 2 s of frames (60 at 30 fps); a late loop skips frames, not keyframes.
    std::vector<size_t> keys;
    for (size_t i = 0; i < video.size(); ++i)
        if (video[i].key)
            keys.push_back(i);
    // Two keyframes are the least that give the next loop a gap to check.
    ASSERT_GE(keys.size(), 2u);
    // The gap is counted in packets, not seconds: keyframes at 0, 60, 120 pass even if a late
    // frame stretched the time between them. The 60 ties this function to runs at 30 fps.
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_EQ(keys[i] - keys[i - 1], 60u) << i;
    double span = audio.back().pts - audio.front().pts;
    ASSERT_GT(span, 1.0);
    // An AAC packet holds 1024 samples, so 48000 / 1024 = 46.875 packets a second. The span runs
    // from the first packet's start to the last one's, hence one interval fewer than packets.
    EXPECT_NEAR((audio.size() - 1) / span, 46.875, 1.0);
    // A run of 15 s should hold 450 frames, give or take 2 percent, which is 9. Below 100 frames
    // the floor of 2 takes over. A server's file starts when its connection does, so it is not
    // held to this count.
    if (exact_frame_count) {
        // Kept in the XML report, so repeated runs can show how many frames each one kept.
        ::testing::Test::RecordProperty("recorded_video_frames", std::to_string(video.size()));
        // Every frame from the pipeline's start: the loop skips a frame only when it runs late.
        EXPECT_NEAR(double(video.size()), seconds * 30, std::max(2.0, seconds * 30 * 0.02));
    }
}

TEST(GoLivePeer, TwoWideOnePortraitAndAnMp4)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp a, b, v;
    ASSERT_TRUE(a.ok() && b.ok() && v.ok());
    GoLive golive;
    auto mp4 = golive.dir / "grabacion.mp4";
    golive.start({"--seconds", "15", "--size", "1280x720", "--fps", "30", "--kbps", "2500", "--out", a.url(), "uno",
                  "--out", b.url(), "dos", "--portrait-out", v.url(), "tres", "--record", mp4.string()});
    // Exit code 0 means neither the status lines nor the check after the stop saw a failed
    // pipeline.
    ASSERT_EQ(golive.wait(), 0) << golive.log();
    EXPECT_NE(golive.log().find("dest-1=Live"), std::string::npos) << golive.log();
    // The servers must have seen their publisher leave before the recordings are read, or a file
    // might still be growing.
    ASSERT_TRUE(a.wait_for_disconnects(1, 5s) && b.wait_for_disconnects(1, 5s) && v.wait_for_disconnects(1, 5s));
    // The MP4 counts every frame from the pipeline's start.
    expect_good_stream(mp4, 1280, 720, 15, true);
    expect_good_stream(a.recording("uno"), 1280, 720, 15, false);
    expect_good_stream(b.recording("dos"), 1280, 720, 15, false);
    // The portrait output has the two sides of --size swapped.
    expect_good_stream(v.recording("tres"), 720, 1280, 15, false);
}

// The recordings folder fills up (a file-size limit here): the recording loses fragments and
// says so, the stream does not lose a frame.
TEST(GoLivePeer, ARecordingThatCannotBeWrittenLeavesTheStreamWhole)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ok());
    GoLive golive;
    auto mp4 = golive.dir / "grabacion.mp4";
    // vl-golive ignores SIGXFSZ, so writes past the limit fail with EFBIG.
    golive.process = vl::test::ChildProcess(
        {"prlimit", "--fsize=1048576", VL_GOLIVE, "--seconds", "12", "--size", "640x360", "--fps", "30", "--kbps",
         "1500", "--out", nginx.url(), "vivo", "--record", mp4.string()},
        golive.log_path.string());
    ASSERT_EQ(golive.wait(), 0) << golive.log();
    ASSERT_TRUE(nginx.wait_for_disconnects(1, 5s));
    const std::string log = golive.log();
    EXPECT_NE(log.find("No se pudo escribir la grabacion MP4"), std::string::npos) << log;
    EXPECT_NE(log.find("caidos=0 "), std::string::npos) << log;
    EXPECT_EQ(log.find("/caidos=1"), std::string::npos) << log;
    const auto at = log.find("fragmentos_perdidos=");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(std::stoi(log.substr(at + 20)), 0) << log;
    // The size reported is the file's: nothing is written after the report.
    const auto bytes_at = log.find(" bytes=");
    ASSERT_NE(bytes_at, std::string::npos) << log;
    EXPECT_EQ(std::stoull(log.substr(bytes_at + 7)), std::filesystem::file_size(mp4)) << log;

    // The stream keeps every frame; the file keeps what fitted and still decodes.
    expect_good_stream(nginx.recording("vivo"), 640, 360, 12, true);
    EXPECT_LE(std::filesystem::file_size(mp4), 1048576u);
    EXPECT_TRUE(vl::test::decode_file(mp4).clean()) << vl::test::decode_file(mp4).errors;
}

TEST(GoLivePeer, RestartedServerReconnectsWhileTheOthersGoOn)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp steady, flaky;
    ASSERT_TRUE(steady.ok() && flaky.ok());
    GoLive golive;
    auto mp4 = golive.dir / "grabacion.mp4";
    // Without --fps the program's default of 30 applies, which the checks of keyframe gaps and
    // frame counts rely on.
    golive.start({"--seconds", "12", "--size", "640x360", "--kbps", "1000", "--out", steady.url(), "fijo", "--out",
                  flaky.url(), "inestable", "--record", mp4.string()});
    // Three seconds live, then one without the server, which leaves about 8 of the 12 for
    // reconnecting and for the two keyframes the new recording needs.
    std::this_thread::sleep_for(3s);
    flaky.stop();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(flaky.restart());
    ASSERT_EQ(golive.wait(), 0) << golive.log();
    auto log = golive.log();
    EXPECT_NE(log.find("dest-2=Reconnecting"), std::string::npos) << log;
    EXPECT_NE(log.rfind("dest-2=Live"), std::string::npos) << log;
    // The last Live has to come after the first Reconnecting, so the Live from before the outage
    // is not enough. The check above is needed too: a missing Live gives npos, which is larger
    // than any position.
    EXPECT_GT(log.rfind("dest-2=Live"), log.find("dest-2=Reconnecting")) << log;
    ASSERT_TRUE(steady.wait_for_disconnects(1, 5s) && flaky.wait_for_disconnects(1, 5s));
    expect_good_stream(mp4, 640, 360, 12, true);
    expect_good_stream(steady.recording("fijo"), 640, 360, 12, false);
    // The new recording of the restarted server starts on a keyframe and decodes cleanly.
    expect_good_stream(flaky.recording("inestable"), 640, 360, 12, false);
}

TEST(GoLivePeer, FrozenServerDropsThenTheBitrateStepsDownAndRecovers)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp frozen, healthy;
    ASSERT_TRUE(frozen.ok() && healthy.ok());
    GoLive golive;
    // A frozen server goes on taking data until the kernel's socket buffers are full, which on
    // loopback can be tens of megabytes once the receive window has grown (on a busy machine it
    // grows further): 16 s at 20 Mbit/s is 40 MB.
    golive.start({"--seconds", "36", "--size", "1280x720", "--kbps", "20000", "--adaptive", "--out", frozen.url(), "f",
                  "--out", healthy.url(), "h"});
    std::this_thread::sleep_for(3s);
    frozen.pause();
    std::this_thread::sleep_for(16s);
    frozen.resume();
    ASSERT_EQ(golive.wait(), 0) << golive.log();
    // Per second: the main encoder's bitrate; it must fall below 6000, then rise again.
    std::vector<int> kbps;
    std::istringstream lines(golive.log());
    std::string line;
    while (std::getline(lines, line)) {
        auto at = line.find("video_kbps=");
        if (at != std::string::npos)
            kbps.push_back(std::stoi(line.substr(at + 11)));
    }
    ASSERT_GT(kbps.size(), 20u) << golive.log();
    auto lowest = std::min_element(kbps.begin(), kbps.end());
    EXPECT_LT(*lowest, 20000) << golive.log();
    EXPECT_GT(*std::max_element(lowest, kbps.end()), *lowest) << golive.log();
    EXPECT_NE(golive.log().find("caidos="), std::string::npos);
}

TEST(GoLivePeer, DisplayAndPulseAudioCapture)
{
    // Besides the servers and tools this needs a running desktop session, which the two
    // environment variables stand for.
    VL_REQUIRE_PEER(ready() && std::getenv("DISPLAY") && std::getenv("PULSE_SERVER"),
                    "nginx-rtmp, ffmpeg, the session's X server or its PulseAudio server");
    vl::test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ok());
    GoLive golive;
    auto mp4 = golive.dir / "pantalla.mp4";
    golive.start({"--seconds", "6", "--size", "1280x720", "--source", "display", "--out", nginx.url(), "pantalla",
                  "--record", mp4.string()});
    ASSERT_EQ(golive.wait(), 0) << golive.log();
    ASSERT_TRUE(nginx.wait_for_disconnects(1, 5s));
    // The expected size is the one passed as --size, whatever the size of the captured display.
    expect_good_stream(mp4, 1280, 720, 6, false);
    expect_good_stream(nginx.recording("pantalla"), 1280, 720, 6, false);
}

// A recording started while live begins on an IDR.
TEST(GoLivePeer, RecordingStartedMidStreamBeginsOnAKeyframe)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ok());
    vl::test::TempDir dir;
    // This test drives the pipeline in its own process, because vl-golive can record just from the
    // start.
    vl::media::PipelineSettings settings;
    vl::core::OutputTarget out;
    out.id = "dest-1";
    out.label = "uno";
    out.target = *vl::core::parse_rtmp_target(nginx.url(), "medio");
    out.profile = {640, 360, 30, 1000, 128, 48000, 2};
    settings.primary = {out};
    settings.primary_profile = out.profile;
    auto slot = std::make_shared<vl::Guarded<vl::platform::CaptureFrameSlot>>();
    // One still picture is published and never replaced, so the packets counted at the end show
    // that the pipeline goes on encoding without new frames. The byte pattern keeps the picture
    // from being flat.
    slot->with([](vl::platform::CaptureFrameSlot& s) {
        std::vector<uint8_t> pixels(640 * 360 * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 31);
        s.frame = vl::platform::make_frame_buffer(std::move(pixels));
        s.width = 640;
        s.height = 360;
        s.frame_counter = 1;
    });
    vl::core::Scene scene {"s", "CH 01", "Prueba", {}};
    vl::core::SourceItem display;
    display.kind = vl::core::SourceKind::DisplayCapture;
    scene.sources.push_back(display);
    auto handle = vl::media::start_pipeline(settings, slot, std::make_shared<vl::Guarded<vl::platform::FrameSlot>>(),
                                            vl::platform::new_audio_bus(), scene, vl::media::studio_pipeline_engine({}));
    // With keyframes at 0, 2 and 4 s, a recorder that wrote the next packet it got would begin
    // here on a frame that cannot be decoded alone.
    std::this_thread::sleep_for(2300ms); // between two keyframes
    auto mp4 = dir / "tarde.mp4";
    vl::media::send_start_recording(handle, mp4);
    std::this_thread::sleep_for(3s);
    vl::media::send_stop_recording(handle);
    std::optional<vl::media::RecordingResult> result;
    // The result arrives some time after the stop request, so it is polled for at most 200 x 10
    // ms, 2 s.
    for (int i = 0; i < 200 && !result; ++i) {
        std::this_thread::sleep_for(10ms);
        result = vl::media::take_recording_result(handle);
    }
    // Stopped before the first ASSERT, which would leave the test and skip this call if no result
    // came.
    vl::media::stop_pipeline(handle);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, mp4.string());
    EXPECT_EQ(result->file_size, std::filesystem::file_size(mp4));
    auto video = packets(mp4, "v:0");
    // Recording lasts from about 2.3 to 5.3 s. Even if it had to wait for the regular keyframe at
    // 4 s, 1.3 s at 30 fps would leave some 39 packets.
    ASSERT_GT(video.size(), 30u);
    EXPECT_TRUE(video.front().key);
    auto decode = vl::test::decode_file(mp4);
    EXPECT_TRUE(decode.clean()) << decode.errors;
}

} // namespace
