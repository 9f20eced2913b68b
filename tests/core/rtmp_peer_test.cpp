// Publishing to real servers on 127.0.0.1: nginx with its RTMP module, ffmpeg's own RTMP
// listener as a second, independent implementation, and stunnel in front of nginx for RTMPS.

#include "core/rtmp_publish.hpp"
#include "support/media_fixtures.hpp"
#include "support/media_probe.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace vl::core;
using namespace std::chrono_literals;

// Publishes a short H.264 and AAC clip through the RTMP client to real server processes and checks
// what those servers recorded. A test starts its peer, turns the peer's URL into a target,
// connects, sends the clip in timestamp order and hangs up; the recording is probed once the peer
// has seen the disconnect or has exited. The frames the client reports as sent are counted along
// the way and compared with the frames found in the file. Other tests cover refusals: a stream key
// already in use, certificates that must not verify, and a server that is paused or stopped.
const EncodeProfile clip_profile {640, 360, 30, 1000, 128, 48000, 2};

// Without a PEM argument `trust` keeps its default, which is how the refusal test gets its "public
// roots only" case.
RtmpOptions with_trust(std::optional<std::string> pem = std::nullopt)
{
    RtmpOptions options;
    options.io_timeout = 5s;
    if (pem)
        options.trust = vl::core::net::TrustStore::from_pem(*pem);
    return options;
}

// The default key "k" matters to the ffmpeg test, whose listener is started on the same URL with
// "/k" appended.
RtmpTarget target_for(const std::string& url, const std::string& key = "k")
{
    auto target = parse_rtmp_target(url, key);
    EXPECT_TRUE(target) << target.error().chain();
    return *target;
}

// Counts the frames the client reports as written, not the frames offered to it, so that they can
// be compared with a recording.
struct Sent {
    size_t video = 0;
    size_t audio = 0;
};

// Sends the clip's video and audio in timestamp order.
Sent send_clip(RtmpClient& client, size_t max_video = SIZE_MAX)
{
    const auto& video = vl::test::h264_clip().units;
    const auto& audio = vl::test::aac_clip().frames;
    Sent sent;
    size_t v = 0, a = 0;
    size_t video_end = std::min(max_video, video.size());
    // A capped run ends both tracks at the same point: with max_video 30, units 0 to 29 are sent
    // and audio stops before the timestamp of unit 30. Without a cap the limit is UINT32_MAX, so
    // audio that outlasts the video is sent too.
    uint32_t video_end_ms = video_end < video.size() ? video[video_end].ts_ms : UINT32_MAX;
    while (v < video_end || (a < audio.size() && audio[a].ts_ms < video_end_ms)) {
        // The earlier timestamp goes first and a tie goes to video; once the audio has run out,
        // the remaining video is taken without a comparison.
        bool take_video = v < video_end && (a >= audio.size() || video[v].ts_ms <= audio[a].ts_ms);
        if (take_video) {
            auto r = send_video_frame(client, video[v].ts_ms, video[v].keyframe, video[v].data);
            EXPECT_TRUE(r) << r.error().chain();
            // A successful call can still yield false for a frame that was held back, so the count
            // grows by one just for a frame that was really written.
            sent.video += r && *r;
            ++v;
        } else {
            if (audio[a].ts_ms >= video_end_ms)
                break;
            auto r = send_audio_frame(client, audio[a].ts_ms, audio[a].data);
            EXPECT_TRUE(r) << r.error().chain();
            sent.audio += r && *r;
            ++a;
        }
    }
    return sent;
}

// ASSERT_TRUE returns from this function alone, so a missing file ends these checks but not the
// calling test. The expected size, sample rate and channel count are those of clip_profile.
void expect_clean_recording(const std::filesystem::path& file, const Sent& sent)
{
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    auto facts = vl::test::probe_streams(file);
    EXPECT_EQ(facts["video.codec_name"], "h264");
    EXPECT_EQ(facts["video.width"], "640");
    EXPECT_EQ(facts["video.height"], "360");
    EXPECT_EQ(facts["video.nb_read_frames"], std::to_string(sent.video));
    EXPECT_EQ(facts["audio.codec_name"], "aac");
    EXPECT_EQ(facts["audio.sample_rate"], "48000");
    EXPECT_EQ(facts["audio.channels"], "2");
    EXPECT_EQ(facts["audio.nb_read_frames"], std::to_string(sent.audio));
    auto decode = vl::test::decode_file(file);
    EXPECT_TRUE(decode.clean()) << decode.errors;
}

// The orderly end: deleteStream, then the socket closes with the client.
void hang_up(RtmpClient& client)
{
    close_rtmp(client);
    // Moving into a local hands the connection to an object that is destroyed at the closing
    // brace. The caller's client is left moved-from and must not be used for sending again.
    RtmpClient closing = std::move(client);
}

using vl::test::have_media_tools;

TEST(RtmpPeer, PublishesToNginx)
{
    VL_REQUIRE_PEER(vl::test::NginxRtmp::available() && have_media_tools(), "nginx-rtmp or ffmpeg");
    vl::test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    auto client = connect_and_publish(target_for(nginx.url(), "clave1"), clip_profile, with_trust());
    ASSERT_TRUE(client) << client.error().chain();
    Sent sent = send_clip(*client);
    EXPECT_EQ(sent.video, vl::test::h264_clip().units.size());
    EXPECT_GT(sent.audio, 100u);
    EXPECT_GT(client->bytes_written, 100000u);
    hang_up(*client);
    // The server has to notice the end of the session before its file is examined; probing earlier
    // could count fewer frames than were sent.
    ASSERT_TRUE(nginx.wait_for_disconnects(1, 5s)) << nginx.log();
    expect_clean_recording(nginx.recording("clave1"), sent);
}

TEST(RtmpPeer, SameKeyTwiceIsABadName)
{
    VL_REQUIRE_PEER(vl::test::NginxRtmp::available(), "nginx-rtmp");
    vl::test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    auto target = target_for(nginx.url(), "doble");
    // `first` lives to the end of the test, which keeps the key "doble" occupied while the second
    // client asks for it.
    auto first = connect_and_publish(target, clip_profile, with_trust());
    ASSERT_TRUE(first) << first.error().chain();
    auto second = connect_and_publish(target, clip_profile, with_trust());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().outermost(), "Servidor RTMP rechazo publish: NetStream.Publish.BadName (Already publishing)");
}

TEST(RtmpPeer, PublishesToFfmpegListener)
{
    VL_REQUIRE_PEER(have_media_tools(), "ffmpeg");
    vl::test::TempDir dir;
    uint16_t port = vl::test::free_tcp_port();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
    // The streams are copied without re-encoding, so the frame counts in out.flv are those that
    // came over the wire.
    vl::test::ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-timeout", "20", "-f", "flv",
                                   "-i", url + "/k", "-c", "copy", "-y", (dir / "out.flv").string()},
                                  (dir / "ffmpeg.log").string());
    ASSERT_TRUE(vl::test::wait_for_listener(port, 10s));

    auto client = connect_and_publish(target_for(url), clip_profile, with_trust());
    ASSERT_TRUE(client) << client.error().chain();
    Sent sent = send_clip(*client);
    hang_up(*client);
    // ffmpeg ends by itself once its publisher is gone. 500 polls of 20 ms give it about 10 s, and
    // the running() check before wait() turns a hang into a failure with the log attached.
    for (int i = 0; i < 500 && ffmpeg.running(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(ffmpeg.running()) << vl::test::read_file(dir / "ffmpeg.log");
    EXPECT_EQ(ffmpeg.wait(), 0) << vl::test::read_file(dir / "ffmpeg.log");
    expect_clean_recording(dir / "out.flv", sent);
}

// Puts a TLS front before a plain nginx, with a certificate authority made for the test. The
// members are constructed before SetUp runs, so SetUp checks their state; each test then issues
// its own certificates and starts its own fronts.
class RtmpsPeer : public testing::Test {
protected:
    void SetUp() override
    {
        VL_REQUIRE_PEER(vl::test::NginxRtmp::available() && vl::test::StunnelFront::available() && have_media_tools() &&
                            vl::test::have_program("openssl"),
                        "nginx-rtmp, stunnel, openssl or ffmpeg");
        ASSERT_TRUE(nginx.ok()) << nginx.error();
        ASSERT_TRUE(ca.ok());
    }

    std::string rtmps_url(const vl::test::StunnelFront& front) const
    {
        return "rtmps://127.0.0.1:" + std::to_string(front.port()) + "/live";
    }

    vl::test::NginxRtmp nginx;
    vl::test::TestCertificateAuthority ca;
};

TEST_F(RtmpsPeer, PublishesWhenTheCertificateChainsToTheGivenCa)
{
    vl::test::StunnelFront front(nginx.port(), ca.issue("127.0.0.1", {"IP:127.0.0.1"}));
    ASSERT_TRUE(front.ok()) << front.log();
    auto client = connect_and_publish(target_for(rtmps_url(front), "seguro"), clip_profile, with_trust(ca.pem()));
    ASSERT_TRUE(client) << client.error().chain() << "\n" << front.log();
    Sent sent = send_clip(*client, 30);
    hang_up(*client);
    ASSERT_TRUE(nginx.wait_for_disconnects(1, 5s)) << nginx.log();
    expect_clean_recording(nginx.recording("seguro"), sent);
}

TEST_F(RtmpsPeer, RefusesUnknownCaAndWrongAddress)
{
    vl::test::StunnelFront good(nginx.port(), ca.issue("127.0.0.1", {"IP:127.0.0.1"}));
    vl::test::StunnelFront other(nginx.port(), ca.issue("otro.example", {"DNS:otro.example", "IP:127.0.0.2"}));
    ASSERT_TRUE(good.ok() && other.ok());

    struct Case {
        const char* name;
        std::string url;
        RtmpOptions options;
    };
    // Each case breaks one condition: the first has the right address but an authority the client
    // was not given, the second a known authority but a certificate for 127.0.0.2.
    const Case cases[] = {
        {"public roots only", rtmps_url(good), with_trust()},
        {"certificate for another name and address", rtmps_url(other), with_trust(ca.pem())},
    };
    for (const auto& c : cases) {
        auto client = connect_and_publish(target_for(c.url), clip_profile, c.options);
        ASSERT_FALSE(client) << c.name;
        // The TLS handshake runs on the first write, whose TLS error is returned as it is.
        EXPECT_EQ(client.error().messages().size(), 1u) << c.name << ": " << client.error().chain();
        EXPECT_NE(client.error().outermost().find("certificate verify failed"), std::string::npos)
            << c.name << ": " << client.error().chain();
    }
    // A failed TLS handshake carries no RTMP, so nginx must not have logged a publish for either
    // case.
    EXPECT_EQ(nginx.log().find("publish:"), std::string::npos);
}

} // namespace

namespace {

// The peer's controls that later publishers rely on: a frozen server times out, a thawed or
// restarted one takes publishers again on the same port.
TEST(RtmpPeer, NginxPauseResumeAndRestart)
{
    VL_REQUIRE_PEER(vl::test::NginxRtmp::available(), "nginx-rtmp");
    vl::test::NginxRtmp nginx({.applications = {"live", "otra"}});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    RtmpOptions options;
    // Kept short because the client has to sit out the whole limit against the frozen server.
    options.io_timeout = 300ms;

    nginx.pause();
    // The error is expected at S0 and not at the TCP connect: the kernel completes connections for
    // a listening socket even while its process is stopped, so the client gets as far as waiting
    // for the first reply byte.
    auto frozen = connect_and_publish(target_for(nginx.url()), clip_profile, options);
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().outermost(), "Handshake RTMP fallo leyendo S0");
    nginx.resume();
    EXPECT_TRUE(connect_and_publish(target_for(nginx.url("otra"), "a"), clip_profile, with_trust()));

    uint16_t port = nginx.port();
    ASSERT_TRUE(nginx.restart()) << nginx.error();
    EXPECT_EQ(nginx.port(), port);
    EXPECT_TRUE(connect_and_publish(target_for(nginx.url(), "b"), clip_profile, with_trust()));
    nginx.stop();
    // With nothing listening the attempt already fails at the TCP connect, hence a different text
    // from that of the frozen server.
    auto stopped = connect_and_publish(target_for(nginx.url(), "c"), clip_profile, options);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().outermost().starts_with("No se pudo conectar TCP a 127.0.0.1:"));
}

} // namespace
