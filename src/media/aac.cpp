// AAC on libavcodec's native "aac" encoder (planar float input).
#include "media/aac.hpp"

#include "media/av_util.hpp"

#include <algorithm>
#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace vl::media {

// What one encoder keeps between calls: the open codec, one frame and one packet reused for each
// round, and the sound still short of a full frame. The planes in `pending` grow and shrink
// together, so the length of the first stands for all.
struct AacEncoder::State {
    CodecContextPtr ctx;
    FramePtr frame;
    PacketPtr packet;
    int channels = 0;
    int frame_size = 0;
    // Sound not yet handed to the encoder, per channel, and the sample time of its first frame.
    std::vector<std::vector<float>> pending;
    // Counted in samples at the encoder's rate, not in the units of the caller's time.
    int64_t pending_pts = 0;
};

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from encoder holds no state and must not be used to encode.
AacEncoder::AacEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AacEncoder::AacEncoder(AacEncoder&&) noexcept = default;
AacEncoder& AacEncoder::operator=(AacEncoder&&) noexcept = default;
AacEncoder::~AacEncoder() = default;

// Picks the nearest of four rates, 96, 128, 160 and 192 kbit/s, given in bytes per second. The
// limits are the midpoints, with ties going down: 112 gives 12000 and 113 gives 16000.
uint32_t aac_avg_bytes_per_second(uint32_t kbps)
{
    if (kbps < 113)
        return 12000;
    if (kbps <= 144)
        return 16000;
    if (kbps <= 176)
        return 20000;
    return 24000;
}

Result<AacEncoder> create_aac_encoder(uint32_t sample_rate, uint16_t channels, uint32_t kbps)
{
    route_libav_logs();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        return fail("No se encontro Microsoft AAC Audio Encoder MFT");
    auto state = std::make_unique<AacEncoder::State>();
    state->ctx.reset(avcodec_alloc_context3(codec));
    state->frame.reset(av_frame_alloc());
    state->packet.reset(av_packet_alloc());
    if (!state->ctx || !state->frame || !state->packet)
        return fail(av_error("avcodec_alloc_context3", AVERROR(ENOMEM)));

    AVCodecContext& ctx = *state->ctx;
    ctx.sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Capped so that the cast to int cannot turn negative.
    ctx.sample_rate = static_cast<int>(std::min<uint32_t>(sample_rate, INT32_MAX));
    av_channel_layout_default(&ctx.ch_layout, channels);
    // Bytes back to bits: a request for 128 kbps gives 16000 * 8 = 128000 bits per second.
    ctx.bit_rate = int64_t {aac_avg_bytes_per_second(kbps)} * 8;
    ctx.profile = FF_PROFILE_AAC_LOW;
    ctx.time_base = {1, ctx.sample_rate};
    // A rate or channel count the encoder does not take is refused here.
    if (int r = avcodec_open2(&ctx, codec, nullptr); r < 0)
        return fail(av_error("AAC SetInputType(PCM)", r));

    state->channels = channels;
    // The encoder sets its frame size while opening, so it is read only now; 1024 stands in if
    // none is reported.
    state->frame_size = ctx.frame_size > 0 ? ctx.frame_size : 1024;
    state->pending.resize(channels);
    AVFrame& frame = *state->frame;
    frame.format = AV_SAMPLE_FMT_FLTP;
    frame.nb_samples = state->frame_size;
    frame.sample_rate = ctx.sample_rate;
    if (int r = av_channel_layout_copy(&frame.ch_layout, &ctx.ch_layout); r < 0)
        return fail(av_error("av_channel_layout_copy", r));
    // Allocates the sample planes from the format, sample count and layout, which must therefore
    // be set before this call.
    if (int r = av_frame_get_buffer(&frame, 0); r < 0)
        return fail(av_error("av_frame_get_buffer", r));
    return AacEncoder(std::move(state));
}

Result<std::vector<AacPacket>> encode_aac(AacEncoder& encoder, std::span<const int16_t> samples, int64_t time,
                                          int64_t)
{
    AacEncoder::State& s = *encoder.state_;
    const int64_t rate = s.ctx->sample_rate;
    const size_t frames = samples.size() / static_cast<size_t>(s.channels);
    // `time` is in 100 ns units: 10,000,000 at 48000 Hz becomes sample 48000. With sound left
    // over, the time of its first frame stays valid and the new block simply continues it, so this
    // block's `time` does not move the clock.
    if (s.pending[0].empty())
        s.pending_pts = av_rescale(time, rate, 10'000'000);
    // Splits interleaved samples into one plane per channel and scales them to floats from -1.0 to
    // just under 1.0. `frames` was rounded down, so an incomplete last frame is not read.
    for (int c = 0; c < s.channels; ++c) {
        auto& plane = s.pending[c];
        for (size_t i = 0; i < frames; ++i)
            plane.push_back(samples[i * s.channels + c] / 32768.0f);
    }

    // Exactly frame_size frames per encoder frame: any block length is taken, nothing lost.
    std::vector<AacPacket> packets;
    const size_t size = static_cast<size_t>(s.frame_size);
    // At a frame size of 1024, a block of 1500 frames fills one encoder frame and leaves 476 for
    // the next call.
    while (s.pending[0].size() >= size) {
        // The encoder may still hold a reference to the buffer sent last time; this gives the
        // frame a buffer of its own before it is overwritten.
        if (int r = av_frame_make_writable(s.frame.get()); r < 0)
            return fail(av_error("av_frame_make_writable", r));
        for (int c = 0; c < s.channels; ++c) {
            auto& plane = s.pending[c];
            std::copy_n(plane.begin(), size, reinterpret_cast<float*>(s.frame->extended_data[c]));
            plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(size));
        }
        s.frame->pts = s.pending_pts;
        s.pending_pts += s.frame_size;
        if (int r = avcodec_send_frame(s.ctx.get(), s.frame.get()); r < 0)
            return fail(av_error("AAC ProcessInput", r));
        // Takes out every packet that is ready before the next frame goes in. One frame may yield
        // none at first, because the encoder delays its output.
        for (;;) {
            const int r = avcodec_receive_packet(s.ctx.get(), s.packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                break;
            if (r < 0)
                return fail(fmt::format("AAC ProcessOutput fallo: {}", av_error_text(r)));
            AacPacket out;
            out.data.assign(s.packet->data, s.packet->data + s.packet->size);
            // The encoder's priming makes the first times negative: they become 0.
            const int64_t t = s.packet->pts == AV_NOPTS_VALUE ? time : av_rescale(s.packet->pts, 10'000'000, rate);
            // From 100 ns units to milliseconds, rounded down: sample 1024 at 48000 Hz is 213333
            // units, so 21 ms.
            out.timestamp_ms = static_cast<uint32_t>(std::max<int64_t>(t, 0) / 10000);
            packets.push_back(std::move(out));
            av_packet_unref(s.packet.get());
        }
    }
    return packets;
}

Result<std::vector<AacPacket>> AacEncoder::encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration)
{
    return encode_aac(*this, pcm, pts, duration);
}

} // namespace vl::media
