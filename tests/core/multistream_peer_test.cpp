// The publisher against real nginx-rtmp servers on 127.0.0.1: several destinations at once, a
// closed port, a server killed and restarted mid-stream, and a server that stops reading.

#include "core/multistream.hpp"
#include "core/rtmp_target.hpp"
#include "support/media_fixtures.hpp"
#include "support/media_probe.hpp"
#include "support/eventually.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vl::core::MultiStream;
using Kind = vl::core::DestinationState::Kind;

// The id doubles as the label, and the key is also the name under which the tests later look up
// the recording. Nothing here encodes to the profile, since ClipFeeder sends ready-made units.
vl::core::OutputTarget destination(const std::string& id, const std::string& url, const std::string& key)
{
    vl::core::OutputTarget out;
    out.id = id;
    out.label = id;
    auto target = vl::core::parse_rtmp_target(url, key);
    EXPECT_TRUE(target) << target.error().chain();
    out.target = *target;
    out.profile = {640, 360, 30, 1000, 128, 48000, 2};
    return out;
}

// Copies the fixture's bytes into an immutable buffer of their own, so a packet still waiting in a
// queue does not depend on the clip.
vl::core::SharedBytes shared(const std::vector<uint8_t>& bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes); }

// Feeds the clip in timestamp order, `loops` times with timestamps running on, pausing
// `pause` between packets.
class ClipFeeder {
public:
    explicit ClipFeeder(MultiStream& set) : set_(set) {}

    void feed(int loops, std::chrono::microseconds pause)
    {
        const auto& video = vl::test::h264_clip().units;
        const auto& audio = vl::test::aac_clip().frames;
        for (int loop = 0; loop < loops; ++loop) {
            size_t v = 0, a = 0;
            while (v < video.size() || a < audio.size()) {
                // A two-way merge by timestamp, where a tie goes to video. The size checks come
                // first, so neither list is read past its end. When this is false audio is certain
                // to have a frame left, because the loop condition rules out both lists being used
                // up.
                bool take_video = v < video.size() && (a >= audio.size() || video[v].ts_ms <= audio[a].ts_ms);
                if (take_video) {
                    set_.send_video(base_ + video[v].ts_ms, video[v].keyframe, shared(video[v].data));
                    ++v;
                } else {
                    set_.send_audio(base_ + audio[a].ts_ms, shared(audio[a].data));
                    ++a;
                }
                // The pace is set per packet and not by timestamp, so the tests choose how hard to
                // push.
                std::this_thread::sleep_for(pause);
            }
            // The clip's sound runs 8 ms past 3 s: leave a gap rather than an overlap.
            base_ += 3100;
        }
    }

private:
    MultiStream& set_;
    // Kept between calls to feed(), so a test that feeds again after a reconnection goes on with
    // rising timestamps instead of starting over at 0.
    uint32_t base_ = 0;
};

bool ready()
{
    return vl::test::NginxRtmp::available() && vl::test::have_media_tools();
}

TEST(MultiStreamPeer, TwoLiveDestinationsAndAClosedPort)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp nginx({{"live", "backup"}});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    std::string closed = "rtmp://127.0.0.1:" + std::to_string(vl::test::free_tcp_port()) + "/live";
    auto set = MultiStream::start({destination("principal", nginx.url("live"), "uno"),
                                   destination("cerrado", closed, "dos"),
                                   destination("respaldo", nginx.url("backup"), "tres")});
    // Feeding waits for both servers to be live, because the recordings are later expected to hold
    // every video unit of the clip. The closed port is left out of the condition, as it cannot get
    // there.
    ASSERT_TRUE(vl::test::eventually([&] {
        auto s = set.statuses();
        return s[0].state.kind == Kind::Live && s[2].state.kind == Kind::Live;
    }, 10s));
    ClipFeeder(set).feed(1, 2ms);
    ASSERT_TRUE(vl::test::eventually([&] { return set.statuses()[0].bytes_sent > 0 && set.statuses()[2].bytes_sent > 0; }, 5s));
    auto statuses = set.statuses();
    EXPECT_EQ(statuses[1].state.kind, Kind::Reconnecting);
    EXPECT_EQ(statuses[1].state.error, "No se pudo conectar TCP a 127.0.0.1:" + closed.substr(17, closed.find("/live") - 17));
    EXPECT_EQ(statuses[0].dropped_packets, 0u);
    EXPECT_EQ(statuses[2].dropped_packets, 0u);
    set.stop();
    // The files are read only after the server has seen both publishers leave, so that the
    // recordings are complete.
    ASSERT_TRUE(nginx.wait_for_disconnects(2, 5s));
    for (auto [key, app] : {std::pair {"uno", "live"}, std::pair {"tres", "backup"}}) {
        auto file = nginx.recording(key, app);
        auto facts = vl::test::probe_streams(file);
        EXPECT_EQ(facts["video.codec_name"], "h264") << key;
        // One access unit is one frame, so equal counts mean that nothing was lost or sent twice.
        EXPECT_EQ(facts["video.nb_read_frames"], std::to_string(vl::test::h264_clip().units.size())) << key;
        EXPECT_EQ(facts["audio.sample_rate"], "48000") << key;
        EXPECT_EQ(facts["audio.channels"], "2") << key;
        auto decode = vl::test::decode_file(file);
        EXPECT_TRUE(decode.clean()) << key << ": " << decode.errors;
    }
}

TEST(MultiStreamPeer, ServerRestartedMidStreamReconnectsOnAKeyframe)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    auto set = MultiStream::start({destination("canal", nginx.url(), "clave")});
    ASSERT_TRUE(vl::test::eventually([&] { return set.statuses()[0].state.kind == Kind::Live; }, 10s));
    ClipFeeder feeder(set);
    feeder.feed(1, 3ms);
    nginx.stop();
    // The restart runs on its own thread because this one has to keep sending while the server is
    // down.
    std::thread restarter([&] {
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(nginx.restart());
    });
    bool saw_reconnecting = false;
    // Keep feeding until the destination is live again on the new server.
    for (int i = 0; i < 6 && !(saw_reconnecting && set.statuses()[0].state.kind == Kind::Live); ++i) {
        feeder.feed(1, 1ms);
        saw_reconnecting = saw_reconnecting || set.statuses()[0].state.kind == Kind::Reconnecting;
    }
    // Joined before the next ASSERT, which can return early: destroying a thread that is still
    // joinable ends the process.
    restarter.join();
    EXPECT_TRUE(saw_reconnecting);
    ASSERT_TRUE(vl::test::eventually([&] { return set.statuses()[0].state.kind == Kind::Live; }, 10s));
    feeder.feed(2, 2ms);
    set.stop();
    ASSERT_TRUE(nginx.wait_for_disconnects(1, 5s));
    auto file = nginx.recording("clave");
    auto flags = vl::test::video_packet_flags(file);
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.front().substr(0, 1), "K"); // the new recording starts on a keyframe
    auto decode = vl::test::decode_file(file);
    EXPECT_TRUE(decode.clean()) << decode.errors;
}

TEST(MultiStreamPeer, StalledServerDropsAloneAndStopStaysPrompt)
{
    VL_REQUIRE_PEER(ready(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp slow;
    vl::test::NginxRtmp healthy;
    ASSERT_TRUE(slow.ok() && healthy.ok());
    auto set = MultiStream::start({destination("lento", slow.url(), "a"), destination("sano", healthy.url(), "b")});
    ASSERT_TRUE(vl::test::eventually([&] {
        auto s = set.statuses();
        return s[0].state.kind == Kind::Live && s[1].state.kind == Kind::Live;
    }, 10s));
    slow.pause();
    ClipFeeder feeder(set);
    // Socket buffers take in data before the queue backs up, so the number of passes needed is not
    // fixed. The loop ends at the first counted drop, or after 40 passes.
    for (int i = 0; i < 40 && set.statuses()[0].dropped_packets == 0; ++i)
        feeder.feed(1, 20us);
    auto statuses = set.statuses();
    EXPECT_GT(statuses[0].dropped_packets, 0u);
    EXPECT_EQ(statuses[1].state.kind, Kind::Live);
    auto started = std::chrono::steady_clock::now();
    set.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    // Resumed only after stop() has been timed, so the measurement covers a peer that is still not
    // reading.
    slow.resume();
}

} // namespace
