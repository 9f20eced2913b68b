// The production pieces of the live pipeline: libavcodec encoders, the MP4 recorder, the
// RTMP publishing sets and the compositor.

#include "core/mp4_recorder.hpp"
#include "media/compositor.hpp"
#include "media/streamer.hpp"


namespace vl::media {

namespace {

class H264VideoEncoder final : public VideoEncoder {
public:
    explicit H264VideoEncoder(H264Encoder encoder) : encoder_(std::move(encoder)) {}
    Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> nv12, int64_t pts, int64_t duration) override
    {
        return encode_video_frame(encoder_, nv12, pts, duration);
    }
    bool set_bitrate(uint32_t kbps) override { return set_encoder_bitrate(encoder_, kbps); }
    void force_keyframe() override { (void)media::force_keyframe(encoder_); }
    const std::string& name() const override { return encoder_.name; }
    bool hardware() const override { return encoder_.hardware; }
    uint32_t width() const override { return encoder_.width; }
    uint32_t height() const override { return encoder_.height; }

private:
    H264Encoder encoder_;
};

class AacAudioEncoder final : public AudioEncoder {
public:
    explicit AacAudioEncoder(AacEncoder encoder) : encoder_(std::move(encoder)) {}
    Result<std::vector<AacPacket>> encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration) override
    {
        return encode_aac(encoder_, pcm, pts, duration);
    }

private:
    AacEncoder encoder_;
};

class Mp4FileRecorder final : public Recorder {
public:
    explicit Mp4FileRecorder(core::Mp4Recorder recorder) : recorder_(std::move(recorder)) {}
    void set_video_config(core::ByteView sps, core::ByteView pps) override { recorder_.set_video_config(sps, pps); }
    Status push_video(uint32_t ts_ms, bool keyframe, core::ByteView access_unit) override
    {
        return recorder_.push_video(ts_ms, keyframe, access_unit);
    }
    void push_audio(uint32_t ts_ms, core::ByteView frame) override { recorder_.push_audio(ts_ms, frame); }
    Status finish() override { return recorder_.finish(); }
    std::filesystem::path path() const override { return recorder_.path(); }
    uint64_t bytes_written() const override { return recorder_.bytes_written(); }
    bool started() const override { return recorder_.started(); }

private:
    core::Mp4Recorder recorder_;
};

class PublishingSet final : public OutputSet {
public:
    explicit PublishingSet(core::MultiStream set) : set_(std::move(set)) {}
    void send_video(uint32_t ts_ms, bool keyframe, core::SharedBytes data) override
    {
        set_.send_video(ts_ms, keyframe, std::move(data));
    }
    void send_audio(uint32_t ts_ms, core::SharedBytes data) override { set_.send_audio(ts_ms, std::move(data)); }
    std::vector<core::DestinationStatus> statuses() const override { return set_.statuses(); }
    void stop() override { set_.stop(); }

private:
    core::MultiStream set_;
};

class StudioEngine final : public PipelineEngine {
public:
    StudioEngine(std::vector<platform::GpuInfo> adapters, core::RtmpOptions rtmp)
        : adapters_(std::move(adapters)), connector_(core::rtmp_publish_connector(std::move(rtmp)))
    {
    }

    Result<std::unique_ptr<VideoEncoder>> create_video_encoder(uint32_t width, uint32_t height, uint32_t fps,
                                                               uint32_t kbps, uint8_t preferred_vendor,
                                                               bool low_latency) override
    {
        auto encoder = VL_TRY(create_h264_encoder(width, height, fps, kbps, preferred_vendor, low_latency, adapters_));
        return std::make_unique<H264VideoEncoder>(std::move(encoder));
    }

    Result<std::unique_ptr<AudioEncoder>> create_audio_encoder(uint32_t sample_rate, uint16_t channels,
                                                               uint32_t kbps) override
    {
        auto encoder = VL_TRY(create_aac_encoder(sample_rate, channels, kbps));
        return std::make_unique<AacAudioEncoder>(std::move(encoder));
    }

    Result<std::unique_ptr<Recorder>> create_recorder(const std::filesystem::path& path, uint32_t width,
                                                      uint32_t height, uint32_t fps) override
    {
        auto recorder = VL_TRY(core::Mp4Recorder::create(path, width, height, fps, 48000, 2));
        return std::make_unique<Mp4FileRecorder>(std::move(recorder));
    }

    std::unique_ptr<OutputSet> start_outputs(std::vector<core::OutputTarget> outputs, const Clock& clock) override
    {
        return std::make_unique<PublishingSet>(core::MultiStream::start(std::move(outputs), connector_, clock));
    }

    void compose_main(uint32_t width, uint32_t height, const ComposeInput& input, std::vector<uint8_t>& canvas) override
    {
        compose_scene(width, height, input.scene, input.screen, input.camera, caches_, canvas);
    }

    void compose_portrait(uint32_t width, uint32_t height, const ComposeInput& input,
                          std::vector<uint8_t>& canvas) override
    {
        compose_secondary_canvas(width, height, input.scene, input.screen, input.camera, caches_, canvas);
    }

private:
    std::vector<platform::GpuInfo> adapters_;
    std::shared_ptr<core::PublishConnector> connector_;
    // Belongs to the pipeline thread for one run, like the engine itself.
    CompositorCaches caches_;
};

} // namespace

std::shared_ptr<PipelineEngine> studio_pipeline_engine(std::vector<platform::GpuInfo> adapters, core::RtmpOptions rtmp)
{
    return std::make_shared<StudioEngine>(std::move(adapters), std::move(rtmp));
}

} // namespace vl::media
