// The portrait canvas: drawn and converted on the pipeline thread before the main picture, then
// encoded on the "zqk-portrait-encoder" side worker while the main canvas encodes. A portrait
// failure skips its frame; the main canvas goes on.

#include "media/pipeline_loop.hpp"

#include "media/nv12.hpp"

namespace vl::media::detail {

SideWorker& Pipeline::portrait_worker()
{
    if (!portrait_worker_)
        portrait_worker_.emplace("zqk-portrait-encoder");
    return *portrait_worker_;
}

Pipeline::PortraitJob::~PortraitJob()
{
    try {
        if (running)
            pipeline.portrait_worker().wait();
    } catch (...) {
        // The step is already failing; its own error is the one reported.
    }
}

void Pipeline::start_portrait(const VideoFrame& frame, const ComposeInput& input, int64_t pts, PortraitJob& job)
{
    if (!portrait_picture_.holds(frame.inputs, *portrait_encoder_)) {
        const uint32_t width = portrait_encoder_->width;
        const uint32_t height = portrait_encoder_->height;
        if (auto planes = video_frame_picture(*portrait_encoder_)) {
            engine_->compose_portrait(width, height, input, portrait_picture_.rgba);
            rgba_to_nv12(portrait_picture_.rgba, width, height, width, height, *planes);
            portrait_picture_.made_from = frame.inputs;
        }
    }
    portrait_worker().run([this, &job, pts] { job.units = encode_video_picture(*portrait_encoder_, pts, frame_duration_); });
    job.running = true;
}

// Waits for the frame's portrait encode and sends what it made to the portrait set.
void Pipeline::send_portrait(PortraitJob& job)
{
    if (!job.running)
        return;
    job.running = false;
    portrait_worker().wait();
    if (job.units && *job.units) {
        for (auto& unit : **job.units)
            portrait_set_->send_video(unit.timestamp_ms, unit.keyframe,
                                      std::make_shared<const std::vector<uint8_t>>(std::move(unit.data)));
    }
}

} // namespace vl::media::detail
