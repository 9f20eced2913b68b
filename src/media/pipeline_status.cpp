// The status publication, every half second: the publishing sets' destinations and totals, the
// frame rate since the last publication, and the adaptive bitrate's check every two seconds.

#include "media/pipeline_loop.hpp"

#include <limits>

namespace vl::media::detail {

using namespace std::chrono_literals;
using Kind = PipelineState::Kind;

// Runs on the pipeline thread between passes, so the counters and the sets are read without a
// lock; only the final update goes through the guarded status.
void Pipeline::publish_status()
{
    auto now = clock_.now();
    float interval = seconds_f32(now - last_publication_);
    std::vector<core::DestinationStatus> gathered;
    if (main_set_)
        gathered = main_set_->statuses();
    if (portrait_set_) {
        auto more = portrait_set_->statuses();
        gathered.insert(gathered.end(), more.begin(), more.end());
    }
    uint64_t bytes = 0;
    uint64_t kbps = 0;
    uint64_t dropped = 0;
    bool live = false;
    for (const auto& d : gathered) {
        bytes += d.bytes_sent;
        kbps += d.bitrate_kbps;
        dropped += d.dropped_packets;
        live = live || d.state.kind == core::DestinationState::Kind::Live;
    }
    uint64_t new_frames = video_frames_ >= frames_at_publication_ ? video_frames_ - frames_at_publication_ : 0;
    // 15 new frames over 0.5 s give 30 fps. The loop calls this only after at least half a second,
    // which keeps the divisor above zero.
    float fps = static_cast<float>(new_frames) / interval;
    uint64_t recording_bytes = recorder_ ? recorder_->bytes_written() : 0;
    // Also moves the deadline idle_wait() computes; counting from now means a late publication is
    // not followed by a burst of catch-up ones.
    last_publication_ = now;

    bool adapting = streaming_ && bitrate_.adaptive;
    // Tested only at publications, so checks are two seconds apart or slightly more. It precedes
    // the update so that the status carries the bitrate left by the check.
    if (adapting && now - last_check_ >= 2s) {
        last_check_ = now;
        abr_check(bitrate_, dropped, [&](uint32_t kbps_new) { return set_encoder_bitrate(*main_encoder_, kbps_new); });
    }
    update_status([&](PipelineStatus& s) {
        s.destinations = std::move(gathered);
        s.bytes_sent = bytes;
        // Summed in 64 bits and capped, so a huge total shows the 32-bit maximum instead of
        // wrapping.
        s.total_kbps = static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
        s.video_frames = video_frames_;
        s.audio_frames = audio_frames_;
        s.output_fps = fps;
        s.streaming = streaming_;
        s.recording = recorder_ != nullptr;
        s.recording_bytes = recording_bytes;
        s.video_kbps = bitrate_.current;
        s.abr_reduced = adapting && bitrate_.current < bitrate_.target;
        if (live || (recorder_ && !streaming_))
            s.state = {Kind::Running, {}};
    });
    frames_at_publication_ = video_frames_;
}

} // namespace vl::media::detail
