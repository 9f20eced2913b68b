// The production pieces of the live pipeline: libavcodec encoders, the MP4 recorder, the
// RTMP publishing sets and the compositor.

#include "core/mp4_recorder.hpp"
#include "media/compositor.hpp"
#include "media/pipeline_engine.hpp"

namespace vl::media {

namespace {

// Binds the pipeline's engine interface to the real encoders, recorder, publisher and compositor.
// The factory at the end builds one engine and hands it out as that interface. The methods that
// create an audio encoder or a recorder build a concrete value first and then move it to the heap
// behind its base type. The adapter list and the connector are set at construction and reused by
// later calls. Both compose methods work through one set of caches without a lock, so they have to
// run on the same thread.
class StudioEngine final : public PipelineEngine {
public:
    StudioEngine(std::vector<platform::GpuInfo> adapters, core::RtmpOptions rtmp)
        : adapters_(std::move(adapters)), connector_(core::rtmp_publish_connector(std::move(rtmp)))
    {
    }

    Result<H264Encoder> create_video_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps,
                                             std::optional<platform::GpuVendor> preferred_vendor,
                                             bool low_latency) override
    {
        return create_h264_encoder(width, height, fps, kbps, preferred_vendor, low_latency, adapters_);
    }

    Result<std::unique_ptr<AudioEncoder>> create_audio_encoder(uint32_t sample_rate, uint16_t channels,
                                                               uint32_t kbps) override
    {
        // A failed creation leaves here with its error, so the next line only ever wraps a
        // finished encoder.
        auto encoder = VL_TRY(create_aac_encoder(sample_rate, channels, kbps));
        return std::make_unique<AacEncoder>(std::move(encoder));
    }

    Result<std::unique_ptr<core::Recorder>> create_recorder(const std::filesystem::path& path, uint32_t width,
                                                            uint32_t height, uint32_t fps) override
    {
        // The last two arguments are constants, so a caller cannot vary them through this
        // interface.
        auto recorder = VL_TRY(core::Mp4Recorder::create(path, width, height, fps, 48000, 2));
        return std::make_unique<core::Mp4Recorder>(std::move(recorder));
    }

    std::unique_ptr<core::OutputSet> start_outputs(std::vector<core::OutputTarget> outputs,
                                                   const Clock& clock) override
    {
        // Sets started by this engine share one connector, and with it the RTMP options given at
        // construction.
        return std::make_unique<core::MultiStream>(core::MultiStream::start(std::move(outputs), connector_, clock));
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
