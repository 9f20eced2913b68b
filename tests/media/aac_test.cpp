/*
 * Checks the AAC encoder from its bitrate table and its refusals to the sound it produces. A
 * generated sine goes in as 16-bit stereo blocks with times in units of 100 ns, and the raw
 * packets that come out are checked for count, timestamps, framing and bitrate. FFmpeg's decoder
 * then turns them back into samples, whose level and pitch must match the sine. Blocks have to be
 * fed in order with a running start position, since both the sine and the timestamps derive from
 * it.
 */
#include "media/aac.hpp"

#include "media/av_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using vl::media::AacPacket;

TEST(AacBitrate, TableByRequestedKbps)
{
    // The pairs sit on both sides of each limit. In kbps the results are 96, 128, 160 and 192, and
    // a request goes to the nearest, with ties going down: 112 lies midway between 96 and 128 and
    // gives 96, 113 gives 128.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 12000},   {112, 12000}, {113, 16000}, {128, 16000},
                                                   {144, 16000}, {145, 20000}, {176, 20000}, {177, 24000},
                                                   {320, 24000}};
    for (auto [kbps, bytes] : cases)
        EXPECT_EQ(vl::media::aac_avg_bytes_per_second(kbps), bytes) << kbps;
}

TEST(AacEncoder, RefusesWhatTheEncoderCannotTake)
{
    // One bad argument at a time: a sample rate AAC does not have, then no channels.
    for (auto [rate, channels] : {std::pair<uint32_t, uint16_t> {12345, 2}, {48000, 0}}) {
        auto encoder = vl::media::create_aac_encoder(rate, channels, 128);
        ASSERT_FALSE(encoder.has_value()) << rate << " " << channels;
        EXPECT_EQ(encoder.error().outermost(), "AAC SetInputType(PCM) fallo");
    }
}

// 1024 stereo frames of a 1 kHz sine at half scale, from frame `first` on.
std::vector<int16_t> sine_block(int64_t first, size_t frames = 1024)
{
    std::vector<int16_t> block(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first + static_cast<int64_t>(i)) / 48000.0;
        // 16384 is half of the 16-bit range, which decodes to a peak of 0.5. Using first in the
        // time joins consecutive blocks without a jump in phase.
        const auto v = static_cast<int16_t>(std::lround(16384.0 * std::sin(2 * std::numbers::pi * 1000.0 * t)));
        block[2 * i] = v;
        block[2 * i + 1] = v;
    }
    return block;
}

// Frames at 48 kHz as units of 100 ns, rounded down: 1024 frames give 213333, about 21.3 ms.
int64_t block_time(int64_t frames) { return frames * 10'000'000 / 48000; }

// Decodes raw AAC-LC frames as an MP4 reader would: with the AudioSpecificConfig of
// 48 kHz stereo (0x11 0x90) and no ADTS header. Returns the left channel.
std::vector<float> decode(const std::vector<AacPacket>& packets)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    vl::media::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    // The codec context frees extradata itself, so it must come from FFmpeg's allocator. The
    // zeroed padding is required because the bit reader may read past the end.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata[0] = 0x11;
    ctx->extradata[1] = 0x90;
    ctx->extradata_size = 2;
    EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    vl::media::PacketPtr packet(av_packet_alloc());
    vl::media::FramePtr frame(av_frame_alloc());
    std::vector<float> left;
    for (const auto& p : packets) {
        EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(p.data.size())), 0);
        std::copy(p.data.begin(), p.data.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(ctx.get(), packet.get()), 0);
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            EXPECT_EQ(frame->sample_rate, 48000);
            EXPECT_EQ(frame->ch_layout.nb_channels, 2);
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            // The format is planar, so plane 0 holds the left channel alone.
            const auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
            left.insert(left.end(), samples, samples + frame->nb_samples);
        }
    }
    return left;
}

TEST(AacEncoder, EncodesASineToRawFramesThatDecode)
{
    auto encoder = vl::media::create_aac_encoder(48000, 2, 128);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().chain();
    const int blocks = 100;
    std::vector<AacPacket> packets;
    for (int k = 0; k < blocks; ++k) {
        const int64_t first = int64_t {k} * 1024;
        auto out = vl::media::encode_aac(*encoder, sine_block(first), block_time(first), block_time(1024));
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        EXPECT_LE(out->size(), 1u);
        packets.insert(packets.end(), out->begin(), out->end());
    }
    // One frame behind the input: the encoder primes with one frame of its own.
    ASSERT_EQ(packets.size(), static_cast<size_t>(blocks - 1));
    // The priming packet has no input of its own and shares time 0 with the first real one. From
    // then on packet i carries the time of block i - 1: packet 2 has 213333 / 10000 = 21 ms.
    EXPECT_EQ(packets[0].timestamp_ms, 0u);
    EXPECT_EQ(packets[1].timestamp_ms, 0u);
    uint64_t bytes = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& data = packets[i].data;
        ASSERT_FALSE(data.empty());
        // An ADTS header starts with twelve set bits, the sync word tested here.
        EXPECT_FALSE(data.size() >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) << "ADTS header, packet " << i;
        if (i > 0) {
            EXPECT_GE(packets[i].timestamp_ms, packets[i - 1].timestamp_ms);
            EXPECT_EQ(packets[i].timestamp_ms, static_cast<uint32_t>(block_time(int64_t(i - 1) * 1024) / 10000));
        }
        bytes += data.size();
    }
    // 99 packets last 2.112 s, so 128 kbps would be 33792 bytes.
    const double kbps = bytes * 8.0 / (packets.size() * 1024 / 48000.0) / 1000;
    EXPECT_NEAR(kbps, 128, 40);

    // The decoded sound is the sine: level and pitch (zero crossings) after the priming.
    const auto left = decode(packets);
    ASSERT_GE(left.size(), 90u * 1024);
    double energy = 0;
    int crossings = 0;
    // Skips four blocks, where priming and the sine's onset distort the level. It also keeps
    // left[i - 1] in range.
    const size_t from = 4096, to = 90 * 1024;
    for (size_t i = from; i < to; ++i) {
        energy += double {left[i]} * left[i];
        crossings += (left[i - 1] < 0) != (left[i] < 0);
    }
    const double seconds = (to - from) / 48000.0;
    EXPECT_NEAR(std::sqrt(energy / (to - from)), 0.5 / std::sqrt(2.0), 0.03);
    // A sine changes sign twice per period, so half the crossings per second is the frequency.
    EXPECT_NEAR(crossings / seconds / 2, 1000, 10);
}

TEST(AacEncoder, BlocksOfOtherLengthsLoseNothing)
{
    auto encoder = vl::media::create_aac_encoder(48000, 2, 160);
    ASSERT_TRUE(encoder.has_value());
    size_t packets = 0;
    int64_t fed = 0;
    for (size_t frames : {480u, 480u, 480u, 3000u, 1u, 1024u, 700u}) {
        auto out = vl::media::encode_aac(*encoder, sine_block(fed, frames), block_time(fed), block_time(frames));
        ASSERT_TRUE(out.has_value());
        packets += out->size();
        fed += static_cast<int64_t>(frames);
    }
    // The blocks add up to 6165 frames: six full packets' worth, less the one the encoder lags
    // behind, makes 5. The 21 frames left over stay unencoded.
    EXPECT_EQ(packets, static_cast<size_t>(fed / 1024 - 1));
}

} // namespace
