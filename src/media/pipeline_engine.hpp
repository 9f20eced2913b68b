#pragma once
// Everything the live pipeline needs from the rest of the studio, behind one interface:
// production wires the real encoders, recorder, publishing sets and compositor, tests their
// fakes. The encoders, the recorder and the publishing sets implement the interfaces the
// pipeline drives (H264Session, AudioEncoder, core::Recorder, core::OutputSet) themselves.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "core/mp4_recorder.hpp"
#include "core/multistream.hpp"
#include "core/output_target.hpp"
#include "media/aac.hpp"
#include "media/encoder.hpp"
#include "platform/frame_slot.hpp"
#include "platform/inventory.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vl::media {

struct ComposeInput {
    const core::Scene& scene;
    const platform::CaptureFrameSlot* screen; // absent when the slot is broken
    const platform::FrameSlot* camera;
};

class PipelineEngine {
public:
    virtual ~PipelineEngine() = default;
    virtual Result<H264Encoder> create_video_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps,
                                                     std::optional<platform::GpuVendor> preferred_vendor,
                                                     bool low_latency) = 0;
    virtual Result<std::unique_ptr<AudioEncoder>> create_audio_encoder(uint32_t sample_rate, uint16_t channels,
                                                                       uint32_t kbps) = 0;
    virtual Result<std::unique_ptr<core::Recorder>> create_recorder(const std::filesystem::path& path, uint32_t width,
                                                                    uint32_t height, uint32_t fps) = 0;
    // The set's workers read and wait on `clock`, the loop's own.
    virtual std::unique_ptr<core::OutputSet> start_outputs(std::vector<core::OutputTarget> outputs,
                                                           const Clock& clock) = 0;
    // Draws the scene into `canvas` (width * height * 4 bytes afterwards).
    virtual void compose_main(uint32_t width, uint32_t height, const ComposeInput& input, std::vector<uint8_t>& canvas) = 0;
    virtual void compose_portrait(uint32_t width, uint32_t height, const ComposeInput& input,
                                  std::vector<uint8_t>& canvas) = 0;
};

// The production engine: the adapters of the inventory for the hardware encoders. It holds the
// compositor's caches, which belong to one run: make a new engine for every start_pipeline.
// `rtmp` carries the publishing defaults (tests: their own trust anchors).
std::shared_ptr<PipelineEngine> studio_pipeline_engine(std::vector<platform::GpuInfo> adapters,
                                                       core::RtmpOptions rtmp = {});

} // namespace vl::media
