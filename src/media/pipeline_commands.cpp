// The commands the studio sends while the pipeline runs, applied between passes: a recording
// started or stopped hot, the publishing sets replaced or stopped.

#include "media/pipeline_loop.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace vl::media::detail {

using Kind = PipelineState::Kind;

// Taken by value, so the StartStreaming overload can move the output lists out of the command;
// std::visit picks the apply_one overload from the alternative held.
void Pipeline::apply(PipelineCommand command)
{
    std::visit([&](auto& c) { apply_one(c); }, command);
}

void Pipeline::apply_one(StartRecording& c)
{
    // A start while already recording ends the current file first. If creating the next recorder
    // then fails, recorder_ is empty, which matches the recording = false reported below.
    if (recorder_) {
        (void)recorder_->finish();
        recorder_.reset();
    }
    const auto& p = main_profile();
    auto created = engine_->create_recorder(c.path, p.width, p.height, p.fps);
    if (!created) {
        logger(log_target)->error("No se pudo iniciar grabacion MP4 en caliente: {}", created.error().chain());
        std::string text = created.error().outermost();
        update_status([&](PipelineStatus& s) {
            s.recording = false;
            s.recording_path.reset();
            s.recording_bytes = 0;
            s.recording_error = text;
            s.recording_failures += 1;
        });
        return;
    }
    // A recorder that joins mid-run gets the stored parameter sets here, before recorder_ points
    // to it.
    if (sps_pps_)
        (*created)->set_video_config(sps_pps_->first, sps_pps_->second);
    recorder_ = std::move(*created);
    begin_recording_writes();
    (void)force_keyframe(*main_encoder_);
    std::string text = path_text(recorder_->path());
    update_status([&](PipelineStatus& s) {
        s.recording = true;
        s.recording_path = text;
        s.recording_bytes = 0;
        s.recording_error.reset();
        reset_write_status(s);
    });
}

void Pipeline::apply_one(StopRecording&)
{
    if (!recorder_)
        return;
    // Runs while recorder_ is still set. The move then empties the member, and the local keeps the
    // recorder alive until its result has been read.
    finish_recorder();
    auto recorder = std::move(recorder_);
    auto result = recording_result(*recorder);
    update_status([&](PipelineStatus& s) {
        s.recording = false;
        s.recording_path.reset();
        s.recording_bytes = 0;
        // Without a result, last_recording keeps its earlier value.
        if (result)
            s.last_recording = result;
    });
}

void Pipeline::apply_one(StartStreaming& c)
{
    // Clears both sets and the portrait encoder, so whatever the command leaves out stays off: an
    // empty primary list means no main set.
    stop_sets();
    bitrate_.set_from(c.video_kbps);
    (void)set_encoder_bitrate(*main_encoder_, bitrate_.target);
    if (!c.primary.empty())
        main_set_ = engine_->start_outputs(std::move(c.primary), clock_);
    std::optional<std::string> portrait_error;
    if (!c.secondary.empty() && c.secondary_profile) {
        const auto& s = *c.secondary_profile;
        auto encoder = engine_->create_video_encoder(s.width, s.height, s.fps, s.video_kbps, preferred_vendor_, true);
        if (encoder) {
            portrait_encoder_ = std::move(*encoder);
            portrait_set_ = engine_->start_outputs(std::move(c.secondary), clock_);
        } else {
            // The main canvas goes live without it; the window shows why.
            logger(log_target)->error("No se pudo iniciar el encoder vertical: {}", encoder.error().chain());
            portrait_error = encoder.error().outermost();
        }
    }
    const bool portrait_failed = portrait_error.has_value();
    // One set is enough. With an empty primary list and a failed portrait encoder this is false,
    // and the state is not moved to Connecting.
    streaming_ = main_set_ || portrait_set_;
    (void)force_keyframe(*main_encoder_);
    update_status([&](PipelineStatus& s) {
        s.streaming = streaming_;
        s.secondary_active = portrait_encoder_.has_value();
        s.portrait_error = portrait_error;
        if (portrait_failed)
            s.portrait_failures += 1;
        if (streaming_)
            s.state = {Kind::Connecting, {}};
    });
    // The counters restart with the new sets, so nothing counted for the previous ones carries
    // over.
    bitrate_.adaptive = c.adaptive_bitrate;
    bitrate_.stable_checks = 0;
    bitrate_.dropped_at_last_check = 0;
}

void Pipeline::apply_one(StopStreaming&)
{
    stop_sets();
    update_status([&](PipelineStatus& s) {
        s.secondary_active = false;
        s.streaming = false;
        s.destinations.clear();
        s.total_kbps = 0;
        s.abr_reduced = false;
        // A recording outlives the stream, so the state returns to Running; with no recorder the
        // state is left as it was.
        if (recorder_)
            s.state = {Kind::Running, {}};
    });
    streaming_ = false;
}

// Does nothing when no set exists, and leaves streaming_ and the status to the caller. The
// portrait set is stopped before its encoder is released.
void Pipeline::stop_sets()
{
    if (main_set_) {
        main_set_->stop();
        main_set_.reset();
    }
    if (portrait_set_) {
        portrait_set_->stop();
        portrait_set_.reset();
    }
    portrait_encoder_.reset();
}

} // namespace vl::media::detail
