// The H.264 encoders of libavcodec: h264_nvenc, h264_qsv, h264_vaapi and libx264.
#include "media/av_util.hpp"
#include "media/encoder.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace vl::media {

namespace {

// Codec times are in 100-ns units, as the pipeline's are.
constexpr AVRational hundred_ns {1, 10'000'000};

// Multiplies in 64 bits and pins at UINT32_MAX instead of wrapping: 6000 kbps with factor 1500
// gives 9,000,000, while 5,000,000 kbps with factor 1000 gives 4,294,967,295.
uint32_t saturated_bits(uint32_t kbps, uint32_t factor)
{
    const uint64_t bits = uint64_t {kbps} * factor;
    return bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
}

// Owns the option list handed to avcodec_open2, which swaps it for the entries it did not
// recognise; the destructor frees whichever list is left. Pass it by reference, since a copy would
// free the same entries twice.
struct Dictionary {
    AVDictionary* entries = nullptr;
    ~Dictionary() { av_dict_free(&entries); }
    void set(const char* key, const char* value) { av_dict_set(&entries, key, value, 0); }
};

// Live settings, per encoder, in the words each one understands. Every encoder gives each
// frame's output at once: nothing may stay inside when it is dropped.
void live_options(const std::string& codec, const H264Settings& s, const char* profile, Dictionary& options)
{
    // Only nvenc and VAAPI get a rate-control mode from this flag here; for libx264 and QSV it
    // acts solely through the rates set in configure_context.
    const bool low_latency = s.low_latency;
    options.set("profile", profile);
    if (codec == "libx264") {
        options.set("preset", "veryfast");
        options.set("tune", "zerolatency");
        // Left alone, x264 starts a slice and a lookahead thread per core: waking them every
        // frame costs more than they save, and more slices cost quality.
        options.set("threads", std::to_string(x264_thread_count(s.width, s.height, s.fps,
                                                                std::thread::hardware_concurrency()))
                                   .c_str());
        options.set("x264-params", "scenecut=0:open-gop=0:lookahead-threads=1");
    } else if (codec == "h264_nvenc") {
        options.set("preset", "p4");
        options.set("tune", "ll");
        options.set("rc", low_latency ? "cbr" : "vbr");
        options.set("zerolatency", "1");
        // Any delay here would hold finished packets back by that many frames, and they would be
        // lost when the session is dropped.
        options.set("delay", "0");
        options.set("no-scenecut", "1");
        options.set("forced-idr", "1"); // otherwise a forced I-frame is not an IDR
    } else if (codec == "h264_qsv") {
        options.set("preset", "veryfast");
        options.set("async_depth", "1");
        options.set("look_ahead", "0");
        options.set("forced_idr", "1");
    } else if (codec == "h264_vaapi") {
        options.set("rc_mode", low_latency ? "CBR" : "VBR");
        options.set("async_depth", "1");
    }
}

// Fills the fields common to all four encoders. It must run before avcodec_open2, and open() then
// replaces the pixel format for VAAPI.
void configure_context(AVCodecContext& ctx, const H264Settings& s)
{
    // A rate of 0 becomes 1, and the upper bound keeps the doubling for gop_size within an int.
    const int fps = static_cast<int>(std::clamp<uint32_t>(s.fps, 1, INT_MAX / 2));
    ctx.width = static_cast<int>(s.width);
    ctx.height = static_cast<int>(s.height);
    ctx.time_base = hundred_ns;
    // Without it the encoders would derive their rate from the time base (10^7 fps).
    ctx.framerate = {fps, 1};
    ctx.sample_aspect_ratio = {1, 1};
    ctx.pix_fmt = AV_PIX_FMT_NV12;
    // BT.709 in limited range, written into the stream so players undo the right conversion; it
    // agrees with the luma formula in nv12.cpp, where white (255, 255, 255) becomes 235.
    ctx.color_primaries = AVCOL_PRI_BT709;
    ctx.color_trc = AVCOL_TRC_BT709;
    ctx.colorspace = AVCOL_SPC_BT709;
    ctx.color_range = AVCOL_RANGE_MPEG;
    // Counted in frames: at 30 fps a keyframe comes at least every 60 frames, about two seconds.
    ctx.gop_size = 2 * fps;
    // B-frames wait for a later frame, which would break the rule that each frame's output comes
    // at once.
    ctx.max_b_frames = 0;
    // No global header: SPS and PPS go in-band before every IDR.
    ctx.flags |= AV_CODEC_FLAG_CLOSED_GOP;
    // For 6000 kbps the mean is 6,000,000 bits per second; the peak is the same in low latency and
    // 9,000,000 otherwise. The buffer holds one second at the peak.
    const uint32_t mean = saturated_bits(s.kbps, 1000);
    const uint32_t peak = s.low_latency ? mean : saturated_bits(s.kbps, 1500);
    ctx.bit_rate = mean;
    ctx.rc_max_rate = peak;
    ctx.rc_buffer_size = static_cast<int>(std::min<uint32_t>(peak, INT_MAX));
}

// Keeps one NV12 frame in system memory for the whole session and reuses it for every picture,
// which is why encode_picture alone can repeat the last one. Encoders working on hardware surfaces
// get an upload of it.
class LibavH264Session final : public H264Session {
public:
    LibavH264Session(CodecContextPtr ctx, FramePtr frame, BufferRefPtr device, bool dynamic_bitrate)
        : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(av_packet_alloc()), device_(std::move(device)),
          dynamic_bitrate_(dynamic_bitrate)
    {
    }

    // The constructor cannot report a failed packet allocation, so open() asks here before handing
    // the session out.
    bool valid() const { return packet_ != nullptr; }

    // Needs width * height * 3 / 2 bytes of the context's size; the copy does not check the
    // length.
    Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> nv12, int64_t pts, int64_t duration) override
    {
        const Nv12Planes planes = VL_TRY(picture(static_cast<uint32_t>(ctx_->width), static_cast<uint32_t>(ctx_->height)));
        copy_nv12(nv12, planes);
        return encode_picture(pts, duration);
    }

    // The frame the encoder is sent. libavcodec may keep a reference to a frame it was sent:
    // then the frame gets buffers of its own (the contents copied) before anything is written.
    Result<Nv12Planes> picture(uint32_t, uint32_t) override
    {
        if (int r = av_frame_make_writable(frame_.get()); r < 0)
            return fail(av_error("av_frame_make_writable", r));
        // The strides may be larger than the width because libavutil pads rows, so writers must
        // step by them.
        return Nv12Planes {frame_->data[0], static_cast<uint64_t>(frame_->linesize[0]), frame_->data[1],
                           static_cast<uint64_t>(frame_->linesize[1])};
    }

    Result<std::vector<EncodedPacket>> encode_picture(int64_t pts, int64_t) override
    {
        frame_->pts = pts;
        frame_->pict_type = keyframe_next_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        AVFrame* input = frame_.get();
        FramePtr surface;
        // Set only for VAAPI, which reads GPU surfaces: take one from the pool and upload the
        // frame into it. The local reference goes at return, and the encoder holds its own for as
        // long as it needs the surface.
        if (ctx_->hw_frames_ctx) {
            surface.reset(av_frame_alloc());
            if (!surface)
                return fail(av_error("av_frame_alloc", AVERROR(ENOMEM)));
            if (int r = av_hwframe_get_buffer(ctx_->hw_frames_ctx, surface.get(), 0); r < 0)
                return fail(av_error("av_hwframe_get_buffer", r));
            if (int r = av_hwframe_transfer_data(surface.get(), frame_.get(), 0); r < 0)
                return fail(av_error("av_hwframe_transfer_data", r));
            // The transfer moves pixels only. This carries over the pts and picture type set
            // above; without it the surface would have no time and a keyframe request would be
            // lost.
            av_frame_copy_props(surface.get(), frame_.get());
            input = surface.get();
        }

        std::vector<EncodedPacket> packets;
        int sent = avcodec_send_frame(ctx_.get(), input);
        if (sent < 0) {
            // Refused: collect what is ready, then offer the frame once more.
            VL_TRY(drain(packets));
            sent = avcodec_send_frame(ctx_.get(), input);
            if (sent < 0)
                return fail(av_error("Sync MFT ProcessInput", sent));
        }
        // Reached only once the frame was accepted, so after a failed send the request stays
        // pending for the next one.
        keyframe_next_ = false; // the request applies to this frame only
        VL_TRY(drain(packets));
        return packets;
    }

    // Sets mean and maximum to the same value, so a session opened with a peak of 1.5 times the
    // mean loses that headroom after the first change.
    bool set_bitrate(uint32_t bits_per_second) override
    {
        if (!dynamic_bitrate_)
            return false;
        // Read again before the next frame (libx264, nvenc); SPS and PPS stay as they are.
        ctx_->bit_rate = bits_per_second;
        ctx_->rc_max_rate = bits_per_second;
        ctx_->rc_buffer_size = static_cast<int>(std::min<uint32_t>(bits_per_second, INT_MAX));
        return true;
    }

    // Only raises a flag that encode_picture consumes; several calls before one frame still give a
    // single keyframe.
    bool force_keyframe() override
    {
        keyframe_next_ = true;
        return true;
    }

private:
    // Goes row by row because the source is packed and the planes may be padded. For 1280x720 the
    // luma takes 921,600 bytes, followed by 360 chroma rows of 1280 bytes, each holding 640 U, V
    // pairs.
    void copy_nv12(std::span<const uint8_t> nv12, const Nv12Planes& planes)
    {
        const size_t w = static_cast<size_t>(ctx_->width);
        const size_t h = static_cast<size_t>(ctx_->height);
        const uint8_t* src = nv12.data();
        for (size_t y = 0; y < h; ++y)
            std::memcpy(planes.y + y * planes.y_stride, src + y * w, w);
        src += w * h;
        for (size_t y = 0; y < h / 2; ++y)
            std::memcpy(planes.uv + y * planes.uv_stride, src + y * w, w);
    }

    // Appends every packet that is ready, so packets collected before a second send stay in front.
    Status drain(std::vector<EncodedPacket>& packets)
    {
        for (;;) {
            const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
            // EAGAIN means the encoder wants another frame: the normal end of the loop, not an
            // error.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return {};
            if (r < 0)
                return fail(fmt::format("H.264 ProcessOutput fallo: {}", av_error_text(r)));
            EncodedPacket out;
            out.data.assign(packet_->data, packet_->data + packet_->size);
            out.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            // AV_NOPTS_VALUE is the lowest int64_t and stands for an unknown time. Example: a pts
            // of 333,333 becomes 33 ms.
            const int64_t t = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
            out.timestamp_ms = static_cast<uint32_t>(std::max<int64_t>(t, 0) / 10000);
            packets.push_back(std::move(out));
            av_packet_unref(packet_.get());
        }
    }

    CodecContextPtr ctx_;
    FramePtr frame_;
    PacketPtr packet_;
    BufferRefPtr device_;
    bool dynamic_bitrate_;
    // Set by force_keyframe, cleared when a frame has been accepted.
    bool keyframe_next_ = false;
};

// The adapter's device for the encoders that need one; VAAPI cannot run without it, the
// others go on without.
Result<BufferRefPtr> open_device(const H264Candidate& candidate)
{
    // An empty result with no error means "go on without a device", as for libx264 and nvenc.
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    if (candidate.codec == "h264_vaapi")
        type = AV_HWDEVICE_TYPE_VAAPI;
    else if (candidate.codec == "h264_qsv")
        type = AV_HWDEVICE_TYPE_QSV;
    else
        return BufferRefPtr();
    AVBufferRef* device = nullptr;
    // Null lets libavutil pick its default device.
    const char* node = candidate.device.empty() ? nullptr : candidate.device.c_str();
    const int r = av_hwdevice_ctx_create(&device, type, node, nullptr, 0);
    if (r < 0) {
        if (type == AV_HWDEVICE_TYPE_VAAPI)
            return fail(av_error("av_hwdevice_ctx_create", r));
        return BufferRefPtr();
    }
    return BufferRefPtr(device);
}

// Describes the pool of GPU surfaces encode_picture draws from. Format, size and layout must be
// set before av_hwframe_ctx_init, which allocates by them.
Result<BufferRefPtr> vaapi_frames(AVBufferRef* device, const H264Settings& s)
{
    BufferRefPtr frames(av_hwframe_ctx_alloc(device));
    if (!frames)
        return fail(av_error("av_hwframe_ctx_alloc", AVERROR(ENOMEM)));
    auto* context = reinterpret_cast<AVHWFramesContext*>(frames->data);
    context->format = AV_PIX_FMT_VAAPI;
    context->sw_format = AV_PIX_FMT_NV12;
    context->width = static_cast<int>(s.width);
    context->height = static_cast<int>(s.height);
    context->initial_pool_size = 8;
    if (int r = av_hwframe_ctx_init(frames.get()); r < 0)
        return fail(av_error("av_hwframe_ctx_init", r));
    return frames;
}

class LibavH264Backend final : public H264Backend {
public:
    // Tells only that libavcodec was built with the encoder; whether the hardware works shows in
    // open().
    std::optional<std::string> encoder_name(std::string_view codec) const override
    {
        const AVCodec* found = avcodec_find_encoder_by_name(std::string(codec).c_str());
        if (!found)
            return std::nullopt;
        return std::string(found->long_name ? found->long_name : found->name);
    }

    Result<std::unique_ptr<H264Session>> open(const H264Candidate& candidate, const H264Settings& s) override
    {
        route_libav_logs();
        const AVCodec* codec = avcodec_find_encoder_by_name(candidate.codec.c_str());
        if (!codec)
            return fail(fmt::format("ActivateObject fallo para {}", candidate.name));
        BufferRefPtr device = VL_TRY(open_device(candidate));

        // Keeps the error of the latest profile tried, reported when both are refused.
        int refused = 0;
        for (const char* profile : {"high", "main"}) {
            // Each profile starts from a fresh context, since one that failed to open is not fit
            // for another try.
            CodecContextPtr ctx(avcodec_alloc_context3(codec));
            if (!ctx)
                return fail(av_error("avcodec_alloc_context3", AVERROR(ENOMEM)));
            configure_context(*ctx, s);
            if (device && candidate.codec == "h264_vaapi") {
                BufferRefPtr frames = VL_TRY(vaapi_frames(device.get(), s));
                ctx->pix_fmt = AV_PIX_FMT_VAAPI;
                // The context takes over this reference and frees it with itself.
                ctx->hw_frames_ctx = frames.release();
            } else if (device) {
                // A second reference, because the original is still needed for the next profile or
                // for the session.
                ctx->hw_device_ctx = av_buffer_ref(device.get());
            }
            Dictionary options;
            live_options(candidate.codec, s, profile, options);
            refused = avcodec_open2(ctx.get(), codec, &options.entries);
            if (refused < 0)
                continue;

            FramePtr frame(av_frame_alloc());
            if (!frame)
                return fail(av_error("av_frame_alloc", AVERROR(ENOMEM)));
            // Stays NV12 in system memory even for VAAPI. Format and size must be set before
            // av_frame_get_buffer, which sizes the planes from them.
            frame->format = AV_PIX_FMT_NV12;
            frame->width = ctx->width;
            frame->height = ctx->height;
            if (int r = av_frame_get_buffer(frame.get(), 0); r < 0)
                return fail(av_error("av_frame_get_buffer", r));
            const bool dynamic_bitrate = candidate.codec == "libx264" || candidate.codec == "h264_nvenc";
            auto session = std::make_unique<LibavH264Session>(std::move(ctx), std::move(frame), std::move(device),
                                                              dynamic_bitrate);
            if (!session->valid())
                return fail(av_error("av_packet_alloc", AVERROR(ENOMEM)));
            return std::unique_ptr<H264Session>(std::move(session));
        }
        return fail(av_error("SetOutputType(H264)", refused));
    }
};

} // namespace

uint32_t x264_thread_count(uint32_t width, uint32_t height, uint32_t fps, unsigned cores)
{
    // Two threads per 720p30 worth of pixels, rounded up.
    constexpr unsigned __int128 reference = 1280ull * 720 * 30;
    // Three 32-bit factors and the doubling need up to 97 bits. Example: 1920x1080 at 30 fps gives
    // 124,416,000 / 27,648,000 = 4.5, so 5 threads; at 60 fps it gives 9, cut to 8.
    const unsigned __int128 rate = static_cast<unsigned __int128>(2) * width * height * fps;
    const uint64_t wanted = static_cast<uint64_t>((rate + reference - 1) / reference);
    // hardware_concurrency may return 0 when the count is unknown; that counts as one core.
    const uint64_t cap = std::min<uint64_t>(8, std::max(cores, 1u));
    return static_cast<uint32_t>(std::clamp<uint64_t>(wanted, 1, cap));
}

H264Backend& libav_h264_backend()
{
    // Built on the first call and shared by all callers; it has no state of its own, each session
    // carries its own.
    static LibavH264Backend backend;
    return backend;
}

} // namespace vl::media
