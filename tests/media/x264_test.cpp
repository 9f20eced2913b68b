// The real libx264 encoder with the live settings, at 640 x 360 and 30 fps.
#include "base/log.hpp"
#include "media/av_util.hpp"
#include "media/encoder.hpp"
#include "media/nv12.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdint>
#include <vector>

namespace {

using vl::media::EncodedPacket;

constexpr uint32_t width = 640, height = 360, fps = 30;

// Time stamps are in units of 100 ns, ten million to the second. Each is computed from the frame
// number, so truncation does not add up: frame 1 is 333333 and frame 3 is exactly 1000000. The
// int64_t operand makes the multiplication 64-bit; in 32-bit int it would overflow from frame 215.
int64_t pts_of(int frame) { return int64_t {frame} * 10'000'000 / fps; }

// The types used below are those of H.264: 1 is a slice of a non-IDR picture, 5 an IDR slice, 6 an
// SEI, 7 an SPS and 8 a PPS.
struct Nal {
    int type;
    std::vector<uint8_t> bytes; // without the start code
};

// NAL units of an Annex-B access unit (three- and four-byte start codes).
std::vector<Nal> nal_units(const std::vector<uint8_t>& au)
{
    // Offsets of the first byte after each start code, which is the NAL header.
    std::vector<size_t> starts;
    // Written as i + 3 <= size so that a buffer shorter than three bytes ends the loop at once;
    // size - 3 would wrap around in unsigned arithmetic.
    for (size_t i = 0; i + 3 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins, three bytes before the next offset. In 00
        // 00 00 01 67 AA 00 00 00 01 68 the offsets are 4 and 10; the first end is 7, and the loop
        // below moves it to 6, leaving 67 AA. Trimming loses no data, since H.264 does not let a
        // NAL unit end in a zero byte.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        while (k + 1 < starts.size() && end > starts[k] && au[end - 1] == 0)
            --end; // the leading zero of a four-byte start code
        // The low five bits of the header are the type and the bits above them are dropped: 0x67
        // gives 7 and 0x65 gives 5.
        units.push_back({au[starts[k]] & 0x1F, std::vector<uint8_t>(au.begin() + starts[k], au.begin() + end)});
    }
    return units;
}

bool has_nal(const std::vector<Nal>& units, int type)
{
    for (const auto& u : units)
        if (u.type == type)
            return true;
    return false;
}

// Returns the first unit of that type, or null when there is none. The pointer borrows from units,
// so that vector must stay alive and unchanged while it is used.
const Nal* find_nal(const std::vector<Nal>& units, int type)
{
    for (const auto& u : units)
        if (u.type == type)
            return &u;
    return nullptr;
}

// A moving picture with fine noise, hard enough to hold the encoder at its bitrate.
class Source {
public:
    // Draws the picture for this index and returns a reference to a member buffer that the next
    // call overwrites. The noise state carries on from call to call, so the same index drawn twice
    // gives different pixels; two encoders can be compared only if both get the same returned
    // buffer.
    const std::vector<uint8_t>& frame(int index)
    {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t* p = &rgba_[(uint64_t {y} * width + x) * 4];
                state_ ^= state_ << 13; // xorshift: cheap noise
                state_ ^= state_ >> 17;
                state_ ^= state_ << 5;
                const uint32_t noise = state_;
                // The pattern moves four pixels to the left per frame, which gives motion to
                // follow. The noise flips only the low six bits, and each channel takes its own
                // bits of the 32-bit state. The cast wraps the sum to a byte.
                p[0] = static_cast<uint8_t>((x + index * 4) ^ (noise & 0x3F));
                p[1] = static_cast<uint8_t>((y * 2 + index * 3) ^ ((noise >> 8) & 0x3F));
                p[2] = static_cast<uint8_t>(((x + y) / 2 + index) ^ ((noise >> 16) & 0x3F));
                p[3] = 255;
            }
        }
        vl::media::rgba_to_nv12(rgba_, width, height, width, height, nv12_);
        return nv12_;
    }

private:
    // The seed must not be zero: xorshift maps zero to zero, and the noise would vanish.
    uint32_t state_ = 7;
    std::vector<uint8_t> rgba_ = std::vector<uint8_t>(uint64_t {width} * height * 4);
    std::vector<uint8_t> nv12_;
};

vl::media::H264Encoder open_x264(uint32_t kbps)
{
    auto encoder = vl::media::create_h264_encoder(width, height, fps, kbps, std::nullopt, true, {});
    // EXPECT is used and not ASSERT, because a failing ASSERT does a plain return, which does not
    // compile in a function that returns a value.
    EXPECT_TRUE(encoder.has_value()) << (encoder ? "" : encoder.error().chain());
    return std::move(*encoder);
}

// One packet per frame: the encoder must hold nothing back.
EncodedPacket encode_one(vl::media::H264Encoder& encoder, const std::vector<uint8_t>& nv12, int frame)
{
    auto packets = vl::media::encode_video_frame(encoder, nv12, pts_of(frame), 10'000'000 / fps);
    EXPECT_TRUE(packets.has_value()) << (packets ? "" : packets.error().chain());
    EXPECT_EQ(packets ? packets->size() : 0u, 1u) << "frame " << frame;
    // After a failure the caller gets an empty packet, so its loop goes on and its own checks
    // report the frame too.
    if (!packets || packets->empty())
        return {};
    return std::move(packets->front());
}

TEST(X264Encoder, LiveStreamStructure)
{
    auto encoder = open_x264(2500);
    EXPECT_FALSE(encoder.hardware);
    EXPECT_NE(encoder.name.find("libx264"), std::string::npos) << encoder.name;
    Source source;
    std::vector<int> keyframes;
    for (int i = 0; i < 200; ++i) {
        // 100 is not a multiple of 60, so a keyframe there can come only from the request. The
        // request is made before frame 100 is encoded and must take effect on that very frame.
        if (i == 100) {
            EXPECT_TRUE(vl::media::force_keyframe(encoder));
        }
        const EncodedPacket packet = encode_one(encoder, source.frame(i), i);
        // Dividing by 10000 turns 100 ns units into milliseconds and truncates: frame 1 at 333333
        // becomes 33.
        EXPECT_EQ(packet.timestamp_ms, static_cast<uint32_t>(pts_of(i) / 10000)) << "frame " << i;
        const auto units = nal_units(packet.data);
        if (i == 0) {
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(units[0].type, 7) << "SPS first";
            EXPECT_EQ(units[1].type, 8) << "then PPS";
        }
        const bool idr = has_nal(units, 5);
        EXPECT_EQ(packet.keyframe, idr) << "frame " << i;
        // The equality works both ways: an IDR without its parameter sets fails, and so does a
        // frame that carries both sets without being an IDR.
        EXPECT_EQ(has_nal(units, 7) && has_nal(units, 8), idr) << "SPS and PPS exactly before IDRs, frame " << i;
        EXPECT_TRUE(idr || has_nal(units, 1)) << "frame " << i;
        if (packet.keyframe)
            keyframes.push_back(i);
    }
    // Every 2 x fps frames from the previous keyframe; the forced one restarts the count.
    EXPECT_EQ(keyframes, (std::vector<int> {0, 60, 100, 160}));
}

// Converting straight into the encoder's picture gives the bitstream a packed buffer gives, on
// a width whose rows the frame pads; the picture stays one buffer (nothing copied per frame),
// and sending it again unchanged is sending that frame again.
TEST(X264Encoder, FramesConvertedIntoItsPictureGiveTheSameBitstream)
{
    constexpr uint32_t padded_width = 650;
    auto open = [] {
        auto encoder = vl::media::create_h264_encoder(padded_width, height, fps, 2500, std::nullopt, true, {});
        EXPECT_TRUE(encoder.has_value()) << (encoder ? "" : encoder.error().chain());
        return std::move(*encoder);
    };
    // Two encoders with equal settings get the same pictures in step, one from the packed buffer
    // and one through its own picture. A difference in the output can then come only from the way
    // the picture was handed over.
    auto packed = open();
    auto in_place = open();
    auto rgba_of = [](int index) {
        std::vector<uint8_t> rgba(uint64_t {padded_width} * height * 4);
        for (uint64_t i = 0; i < rgba.size(); ++i)
            rgba[i] = static_cast<uint8_t>((i % 4 == 3) ? 255 : (i * 7 / 5 + index * 9) ^ (i >> 11));
        return rgba;
    };
    const uint8_t* first_plane = nullptr;
    std::vector<uint8_t> nv12;
    for (int i = 0; i < 12; ++i) {
        // On still frames neither nv12 nor the encoder's picture is written, so both sides send
        // frame 5 again with new time stamps. This fails if encoding alters the picture or forgets
        // that it was filled.
        const bool still = i >= 6 && i < 9; // frames 6 to 8 repeat frame 5
        if (!still) {
            const auto rgba = rgba_of(i);
            vl::media::rgba_to_nv12(rgba, padded_width, height, padded_width, height, nv12);
            auto planes = vl::media::video_frame_picture(in_place);
            ASSERT_TRUE(planes.has_value()) << planes.error().chain();
            // The test is worthwhile only if the rows really are padded. With a stride equal to
            // the width, code that ignored y_stride would pass as well.
            ASSERT_GT(planes->y_stride, padded_width);
            if (!first_plane)
                first_plane = planes->y;
            // The address must stay that of the first frame; a new buffer per frame would show
            // here as another pointer.
            EXPECT_EQ(planes->y, first_plane) << "frame " << i;
            vl::media::rgba_to_nv12(rgba, padded_width, height, padded_width, height, *planes);
        }
        const EncodedPacket expected = encode_one(packed, nv12, i);
        auto got = vl::media::encode_video_picture(in_place, pts_of(i), 10'000'000 / fps);
        ASSERT_TRUE(got.has_value()) << got.error().chain();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(got->front().data, expected.data) << "frame " << i;
        EXPECT_EQ(got->front().timestamp_ms, expected.timestamp_ms);
    }
}

TEST(X264Encoder, APictureNeverWrittenIsNotSent)
{
    auto encoder = open_x264(2500);
    // The encoder is new and its picture was never requested or filled, so there is nothing valid
    // to send. The call must return an error and not encode whatever the buffer holds. 333333 is
    // one frame at 30 fps in units of 100 ns.
    auto refused = vl::media::encode_video_picture(encoder, 0, 333333);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().outermost(), "Tamaño de cuadro NV12 invalido para el encoder");
}

TEST(X264Encoder, FfprobeSeesHighProfileBt709LimitedWithoutBFrames)
{
    VL_REQUIRE_PEER(vl::test::have_program("ffprobe"), "ffprobe");
    auto encoder = open_x264(2500);
    Source source;
    // Annex-B packets carry their own start codes, so joining them end to end gives a raw .h264
    // stream that ffprobe reads without a container.
    std::string stream;
    for (int i = 0; i < 10; ++i) {
        const EncodedPacket packet = encode_one(encoder, source.frame(i), i);
        stream.append(packet.data.begin(), packet.data.end());
    }
    vl::test::TempDir dir;
    vl::test::write_file(dir / "live.h264", stream);
    std::string report;
    ASSERT_EQ(vl::test::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=profile,width,height,has_b_frames,color_range,color_space,color_primaries,"
                                     "color_transfer",
                                     "-of", "default=nw=1", (dir / "live.h264").string()},
                                    &report),
              0);
    // The default writer with nw=1 prints bare key=value lines, so each expected line can be
    // searched for in any order. "tv" is ffprobe's name for limited range.
    for (const char* line : {"profile=High", "width=640", "height=360", "has_b_frames=0", "color_range=tv",
                             "color_space=bt709", "color_primaries=bt709", "color_transfer=bt709"})
        EXPECT_NE(report.find(line), std::string::npos) << line << " in\n" << report;
}

TEST(X264Encoder, BitrateChangeKeepsHeadersAndLandsOnTheNewRate)
{
    auto encoder = open_x264(2500);
    Source source;
    std::vector<uint8_t> sps, pps;
    uint64_t bytes_before = 0, bytes_after = 0;
    // The first 30 frames after the start and after the change are left out while the rate control
    // settles. That leaves frames 30 to 89, two seconds, for the old rate and frames 120 to 209,
    // three seconds, for the new one.
    const int change_at = 90, settle = 30, end = 210;
    for (int i = 0; i < end; ++i) {
        if (i == change_at) {
            EXPECT_TRUE(vl::media::set_encoder_bitrate(encoder, 1000));
        }
        const EncodedPacket packet = encode_one(encoder, source.frame(i), i);
        if (i >= settle && i < change_at)
            bytes_before += packet.data.size();
        if (i >= change_at + settle)
            bytes_after += packet.data.size();
        const auto units = nal_units(packet.data);
        if (const Nal* s = find_nal(units, 7)) {
            const Nal* p = find_nal(units, 8);
            ASSERT_NE(p, nullptr);
            // The first keyframe supplies the reference headers. Later ones, including those after
            // the change at frame 90, must repeat them byte for byte, so a change of bitrate must
            // not show in the SPS or PPS.
            if (sps.empty()) {
                sps = s->bytes;
                pps = p->bytes;
            }
            EXPECT_EQ(s->bytes, sps) << "SPS changed at frame " << i;
            EXPECT_EQ(p->bytes, pps) << "PPS changed at frame " << i;
        }
    }
    // Bytes become bits, are divided by the window's length in seconds and then by 1000. 625000
    // bytes over 60 frames at 30 fps are 2500 kbps. The tolerance of a quarter accepts 1875 to
    // 3125 before the change and 750 to 1250 after it.
    const double kbps_before = bytes_before * 8.0 * fps / (change_at - settle) / 1000;
    const double kbps_after = bytes_after * 8.0 * fps / (end - change_at - settle) / 1000;
    EXPECT_NEAR(kbps_before, 2500, 2500 * 0.25);
    EXPECT_NEAR(kbps_after, 1000, 1000 * 0.25);
}

TEST(X264Encoder, ThreadCountFollowsThePixelRate)
{
    // The expected count grows with width * height * fps: 720p at 30 fps needs 2 threads and at 60
    // fps needs 4. It stays at 8 for 2160p at 60 fps even with 64 cores. Few cores lower it, so
    // 1080p at 30 fps drops from 5 to 2 on two cores. A core count of zero and a tiny picture
    // still give 1.
    struct Case {
        uint32_t width, height, fps;
        unsigned cores;
        uint32_t threads;
    };
    for (const Case& c : {Case {640, 360, 30, 15, 1}, Case {1280, 720, 30, 15, 2}, Case {1280, 720, 60, 15, 4},
                          Case {1920, 1080, 30, 15, 5}, Case {1920, 1080, 60, 15, 8}, Case {3840, 2160, 60, 64, 8},
                          Case {1920, 1080, 30, 2, 2}, Case {1280, 720, 30, 0, 1}, Case {16, 16, 1, 15, 1}})
        EXPECT_EQ(vl::media::x264_thread_count(c.width, c.height, c.fps, c.cores), c.threads)
            << c.width << "x" << c.height << "@" << c.fps << " on " << c.cores;
}

TEST(X264Encoder, OpensWithItsThreadCountAndOneLookaheadThread)
{
    // x264 writes the options it runs with into an SEI of the first frame.
    auto encoder = open_x264(2500);
    Source source;
    const EncodedPacket packet = encode_one(encoder, source.frame(0), 0);
    const auto units = nal_units(packet.data); // find_nal points into it
    const Nal* sei = find_nal(units, 6);
    ASSERT_NE(sei, nullptr);
    // The SEI mixes binary bytes with readable text. Building the string from a range keeps any
    // zero bytes, so the search does not stop at the first one.
    const std::string text(sei->bytes.begin(), sei->bytes.end());
    // The spaces belong to the match. Without the leading one, "threads=1" would also be found
    // inside "lookahead_threads=1", and without the trailing one it would match "threads=12".
    for (const char* option : {" threads=1 ", " lookahead_threads=1 "})
        EXPECT_NE(text.find(option), std::string::npos) << option << " in " << text;
}

TEST(X264Encoder, LibavLinesGoThroughTheEncoderLogger)
{
    struct Case {
        int av_level;
        spdlog::level::level_enum level;
    };
    // Libav's levels are mapped below their names: its errors become warnings and its information
    // becomes debug output, while its own debug and trace lines are switched off.
    for (const Case& c : {Case {AV_LOG_PANIC, spdlog::level::err}, Case {AV_LOG_FATAL, spdlog::level::err},
                          Case {AV_LOG_ERROR, spdlog::level::warn}, Case {AV_LOG_WARNING, spdlog::level::warn},
                          Case {AV_LOG_INFO, spdlog::level::debug}, Case {AV_LOG_VERBOSE, spdlog::level::trace},
                          Case {AV_LOG_DEBUG, spdlog::level::off}, Case {AV_LOG_TRACE, spdlog::level::off}})
        EXPECT_EQ(vl::media::libav_log_level(c.av_level), c.level) << c.av_level;

    auto log = vl::logger(vl::media::encoder_log_target);
    // The sink keeps the latest 256 messages in memory, so they can be read after the encoder is
    // gone.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    const auto level = log->level();
    log->sinks().push_back(sink);
    // Libav information is logged at debug level, so the logger must let debug through or the
    // profile line would not reach the sink.
    log->set_level(spdlog::level::debug);
    {
        // The inner scope closes the encoder while the sink is still attached, so lines logged on
        // closing are checked too.
        auto encoder = open_x264(2500); // x264 reports its profile and level as information
    }
    // The logger is shared with the other tests, so its sinks and level are put back. pop_back
    // removes the right sink because it was the last one added.
    log->sinks().pop_back();
    log->set_level(level);
    bool profile_line = false;
    for (const auto& message : sink->last_raw()) {
        const std::string text(message.payload.data(), message.payload.size());
        // Each message must be a single line, with libav's closing newline already removed.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        profile_line = profile_line || (text.find("[libx264 @ ") == 0 && text.find("profile High") != std::string::npos &&
                                        message.level == spdlog::level::debug);
    }
    EXPECT_TRUE(profile_line);
}

TEST(X264Encoder, RejectsFramesOfAnotherSize)
{
    // 8 x 8 asks for less than the smallest coded size: the converter must make 16 x 16.
    auto encoder = vl::media::create_h264_encoder(8, 8, fps, 1000, std::nullopt, true, {});
    ASSERT_TRUE(encoder.has_value());
    EXPECT_EQ(encoder->width, 16u);
    EXPECT_EQ(encoder->height, 16u);
    std::vector<uint8_t> small;
    // This makes an 8 x 8 NV12 buffer of 96 bytes, while the encoder's 16 x 16 picture takes 384.
    // The same source converted to the encoder's own size is accepted below.
    vl::media::rgba_to_nv12(std::vector<uint8_t>(8 * 8 * 4, 200), 8, 8, 8, 8, small);
    auto refused = vl::media::encode_video_frame(*encoder, small, 0, 333333);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().outermost(), "Tamaño de cuadro NV12 invalido para el encoder");

    std::vector<uint8_t> coded;
    vl::media::rgba_to_nv12(std::vector<uint8_t>(8 * 8 * 4, 200), 8, 8, encoder->width, encoder->height, coded);
    auto packets = vl::media::encode_video_frame(*encoder, coded, 0, 333333);
    ASSERT_TRUE(packets.has_value());
    ASSERT_EQ(packets->size(), 1u);
    // The refused frame must leave the encoder usable and uncounted: the first accepted frame is
    // still the one that opens the stream with a keyframe.
    EXPECT_TRUE(packets->front().keyframe);
}

TEST(X264Encoder, HardwareEncodersThatCannotOpenFallThroughToIt)
{
    // No GPU here: every hardware encoder libavcodec offers must fail cleanly.
    std::vector<vl::platform::GpuInfo> adapters(3);
    adapters[0].vendor = vl::platform::GpuVendor::Nvidia;
    adapters[0].render_node = "/dev/dri/renderD190";
    adapters[1].vendor = vl::platform::GpuVendor::Intel;
    adapters[1].render_node = "/dev/dri/renderD191";
    adapters[2].vendor = vl::platform::GpuVendor::Amd;
    adapters[2].render_node = "/dev/dri/renderD192";
    const auto candidates = vl::media::list_h264_candidates(vl::media::libav_h264_backend(), adapters, vl::platform::GpuVendor::Nvidia);
    // At least two candidates are needed for there to be something to fall through from. The
    // preferred vendor passed in is Nvidia, so its encoder must come first.
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates.front().codec, "h264_nvenc");
    auto encoder = vl::media::create_h264_encoder(width, height, fps, 2500, vl::platform::GpuVendor::Nvidia, true, adapters);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().chain();
    // Creation must succeed even though hardware was preferred: the failed candidates are passed
    // over, and the result reports that it is not a hardware encoder.
    EXPECT_FALSE(encoder->hardware);
}

} // namespace
