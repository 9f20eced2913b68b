#pragma once
// The loop behind the pipeline thread, internal to the pipeline: one class whose steps live in
// files of their own. The handle (streamer.cpp) owns the thread and the state it shares.
//
// Index of the loop's files:
//   pipeline_loop.cpp        start-up, the pass and its idle wait, the finish, the thread body
//   pipeline_commands.cpp    recording and streaming commands, applied between passes
//   pipeline_audio.cpp       audio: one AAC packet per 1024 mixed frames, paced by its counter
//   pipeline_video.cpp       video: the due frame's inputs, the main picture, its access units
//   pipeline_portrait.cpp    the portrait canvas, drawn first and encoded on a side worker
//   pipeline_recording.cpp   the recorder's write losses and the finished recording's result
//   pipeline_status.cpp      the half-second status publication and the adaptive bitrate

#include "media/adaptive_bitrate.hpp"
#include "media/command_channel.hpp"
#include "media/streamer.hpp"

#include "base/guarded.hpp"
#include "base/side_worker.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::media {

struct PipelineHandle::Shared {
    Guarded<PipelineStatus> status;
    Guarded<core::Scene> scene;
    std::atomic<bool> stop {false};
    CommandChannel commands;
};

namespace detail {

using TimePoint = std::chrono::steady_clock::time_point;
using PipelineShared = PipelineHandle::Shared;

inline constexpr const char* log_target = "vintralume_platform_win::streamer";

inline float seconds_f32(std::chrono::steady_clock::duration d)
{
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count();
    return static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
}

inline uint64_t elapsed_ns(TimePoint start, TimePoint now)
{
    return now > start ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count())
                       : 0;
}

// The thread body around the loop: the final status, whatever ended the run.
void pipeline_thread(PipelineSettings settings, platform::SharedCaptureSlot capture, platform::SharedFrameSlot camera,
                     std::shared_ptr<platform::AudioBus> bus, std::shared_ptr<PipelineShared> shared,
                     std::shared_ptr<PipelineEngine> engine, const Clock& clock);

class Pipeline {
public:
    Pipeline(PipelineSettings settings, platform::SharedCaptureSlot capture, platform::SharedFrameSlot camera,
             std::shared_ptr<platform::AudioBus> bus, std::shared_ptr<PipelineShared> shared,
             std::shared_ptr<PipelineEngine> engine, const Clock& clock);

    // Whatever ends the run, the publishers are stopped and a recording that holds data is
    // finished and reported.
    Status run();

private:
    // What a canvas's picture is made from. Nothing the compositor draws moves with time
    // (images and text bars are drawn the same on every frame), so the same inputs make the
    // same picture and a still one is sent again instead of being drawn and converted anew.
    struct PictureInputs {
        core::Scene scene;
        std::optional<uint64_t> screen_frame; // the slots' frame counters; nothing when broken
        std::optional<uint64_t> camera_frame;

        bool operator==(const PictureInputs&) const = default;
    };

    // One canvas: the RGBA the compositor draws into and what the encoder's picture was last
    // made from (a new encoder's picture holds nothing yet).
    struct CanvasPicture {
        std::vector<uint8_t> rgba;
        std::optional<PictureInputs> made_from;

        bool holds(const PictureInputs& inputs, const H264Encoder& encoder) const
        {
            return encoder.picture_written && made_from == inputs;
        }
    };

    // The copies one video frame is made from, taken once per frame.
    struct VideoFrame {
        PictureInputs inputs;
        std::optional<platform::CaptureFrameSlot> screen;
        std::optional<platform::FrameSlot> camera;

        ComposeInput compose_input() const
        {
            return {inputs.scene, screen ? &*screen : nullptr, camera ? &*camera : nullptr};
        }
    };

    // One frame's portrait encode on the side worker. However the frame's step ends, the job
    // is done with the encoder before the step returns.
    struct PortraitJob {
        Pipeline& pipeline;
        bool running = false;
        std::optional<Result<std::vector<EncodedPacket>>> units;
        ~PortraitJob();
    };

    // pipeline_loop.cpp
    Status start_up();
    Status loop();
    std::chrono::milliseconds idle_wait() const;
    void finish();
    const core::EncodeProfile& main_profile() const { return settings_.primary_profile; }
    void update_status(const std::function<void(PipelineStatus&)>& change) { shared_->status.with(change); }

    // pipeline_commands.cpp
    void apply(PipelineCommand command);
    void apply_one(StartRecording& c);
    void apply_one(StopRecording&);
    void apply_one(StartStreaming& c);
    void apply_one(StopStreaming&);
    void stop_sets();

    // pipeline_audio.cpp
    Result<bool> audio_step();
    uint64_t next_audio_due() const;

    // pipeline_video.cpp
    Result<bool> video_step();
    uint64_t next_video_due() const;
    int64_t advance_video_clock(uint64_t elapsed);
    std::optional<VideoFrame> copy_frame_inputs() const;
    Status draw_main_picture(const VideoFrame& frame, const ComposeInput& input);
    Status encode_main(int64_t pts);

    // pipeline_portrait.cpp
    bool portrait_live() const { return portrait_encoder_ && portrait_set_; }
    SideWorker& portrait_worker();
    void start_portrait(const VideoFrame& frame, const ComposeInput& input, int64_t pts, PortraitJob& job);
    void send_portrait(PortraitJob& job);

    // pipeline_recording.cpp
    void begin_recording_writes();
    void reset_write_status(PipelineStatus& s) const;
    void finish_recorder();
    void watch_writes(const Status& written);
    static std::optional<RecordingResult> recording_result(const core::Recorder& recorder);

    // pipeline_status.cpp
    void publish_status();

    PipelineSettings settings_;
    platform::SharedCaptureSlot capture_;
    platform::SharedFrameSlot camera_;
    std::shared_ptr<platform::AudioBus> bus_;
    std::shared_ptr<PipelineShared> shared_;
    std::shared_ptr<PipelineEngine> engine_;
    const Clock& clock_;
    const std::optional<platform::GpuVendor> preferred_vendor_ = platform::vendor_preference(settings_.preferred_vendor);

    // Declared so that destruction releases the sets and the recorder before the encoders.
    std::optional<H264Encoder> main_encoder_;
    std::unique_ptr<AudioEncoder> audio_encoder_;
    std::optional<H264Encoder> portrait_encoder_;
    std::unique_ptr<core::Recorder> recorder_;
    std::unique_ptr<core::OutputSet> main_set_;
    std::unique_ptr<core::OutputSet> portrait_set_;

    std::optional<SideWorker> portrait_worker_;

    CanvasPicture main_picture_;
    CanvasPicture portrait_picture_;
    std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> sps_pps_;
    bool streaming_ = false;

    uint64_t recording_serial_ = 0;
    core::WriteLosses losses_seen_;
    std::optional<std::string> write_error_;

    TimePoint start_;
    uint64_t audio_packets_ = 0;
    uint64_t frame_index_ = 0;
    int64_t last_pts_ = -10'000;
    int64_t frame_duration_ = 333'333;
    uint64_t video_frames_ = 0;
    uint64_t audio_frames_ = 0;

    TimePoint last_publication_;
    TimePoint last_check_;
    BitrateState bitrate_;
    uint64_t frames_at_publication_ = 0;
};

} // namespace detail

} // namespace vl::media
