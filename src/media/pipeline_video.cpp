// Video: one frame per due instant of the main canvas's rate. A frame copies its inputs once,
// starts the portrait encode beside it, converts the main picture straight into the encoder
// and hands the access units to the recorder and the main publishing set.

#include "media/pipeline_loop.hpp"

#include "media/nv12.hpp"

#include <algorithm>

namespace vl::media::detail {

namespace {

// The newest parameter sets of a keyframe access unit, without start codes.
std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> parameter_sets(core::ByteView access_unit)
{
    const auto units = core::split_annexb(access_unit);
    const auto sets = core::last_parameter_sets(units);
    if (!sets.both())
        return std::nullopt;
    return std::pair(std::vector<uint8_t>(sets.sps->begin(), sets.sps->end()),
                     std::vector<uint8_t>(sets.pps->begin(), sets.pps->end()));
}

} // namespace

uint64_t Pipeline::next_video_due() const
{
    const uint64_t fps = std::max<uint32_t>(main_profile().fps, 1);
    return static_cast<uint64_t>(static_cast<unsigned __int128>(frame_index_) * 1'000'000'000u / fps);
}

Result<bool> Pipeline::video_step()
{
    const uint64_t elapsed = elapsed_ns(start_, clock_.now());
    if (elapsed < next_video_due())
        return false;
    const int64_t pts = advance_video_clock(elapsed);
    const std::optional<VideoFrame> frame = copy_frame_inputs();
    if (!frame)
        return true;
    const ComposeInput input = frame->compose_input();

    // The portrait canvas is drawn first, then encoded beside the main one: each x264
    // session keeps a thread busy for a good part of a frame's time.
    PortraitJob portrait {*this, false, std::nullopt};
    if (portrait_live())
        start_portrait(*frame, input, pts, portrait);
    VL_TRY(draw_main_picture(*frame, input));
    VL_TRY(encode_main(pts));
    send_portrait(portrait);
    return true;
}

// The frame's timestamp from the clock, at least 1 ms after the last one, and the index of
// the next due frame: a late frame skips the instants it missed.
int64_t Pipeline::advance_video_clock(uint64_t elapsed)
{
    const uint64_t fps = std::max<uint32_t>(main_profile().fps, 1);
    int64_t pts = static_cast<int64_t>(elapsed / 100);
    if (pts <= last_pts_ + 10'000)
        pts = last_pts_ + 10'000;
    last_pts_ = pts;
    uint64_t by_clock = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * fps / 1'000'000'000u) + 1;
    frame_index_ = std::max(frame_index_ + 1, by_clock);
    return pts;
}

// Nothing when the scene's lock is broken: the frame is skipped.
std::optional<Pipeline::VideoFrame> Pipeline::copy_frame_inputs() const
{
    auto scene = shared_->scene.with([](core::Scene& s) { return s.clone(); });
    auto screen = capture_ ? capture_->with([](platform::CaptureFrameSlot& s) { return s; }) : std::nullopt;
    auto camera = camera_ ? camera_->with([](platform::FrameSlot& s) { return s; }) : std::nullopt;
    if (!scene)
        return std::nullopt;
    std::optional<uint64_t> screen_frame = screen ? std::optional(screen->frame_counter) : std::nullopt;
    std::optional<uint64_t> camera_frame = camera ? std::optional(camera->frame_counter) : std::nullopt;
    return VideoFrame {{std::move(*scene), screen_frame, camera_frame}, std::move(screen), std::move(camera)};
}

// Converted straight into the encoder's own picture: no copy on the way.
Status Pipeline::draw_main_picture(const VideoFrame& frame, const ComposeInput& input)
{
    if (main_picture_.holds(frame.inputs, *main_encoder_))
        return {};
    const uint32_t width = main_encoder_->width;
    const uint32_t height = main_encoder_->height;
    const Nv12Planes planes = VL_TRY(video_frame_picture(*main_encoder_));
    if (takes_fast_path(frame.inputs.scene, input.screen, width, height)) {
        rgba_to_nv12(*frame.screen->frame, width, height, width, height, planes);
    } else {
        engine_->compose_main(width, height, input, main_picture_.rgba);
        rgba_to_nv12(main_picture_.rgba, width, height, width, height, planes);
    }
    main_picture_.made_from = frame.inputs;
    return {};
}

Status Pipeline::encode_main(int64_t pts)
{
    auto units = VL_TRY(encode_video_picture(*main_encoder_, pts, frame_duration_));
    for (auto& unit : units) {
        if (!sps_pps_ && unit.keyframe)
            sps_pps_ = parameter_sets(unit.data);
        if (recorder_)
            watch_writes(recorder_->push_video(unit.timestamp_ms, unit.keyframe, unit.data));
        if (main_set_)
            main_set_->send_video(unit.timestamp_ms, unit.keyframe,
                                  std::make_shared<const std::vector<uint8_t>>(std::move(unit.data)));
        ++video_frames_;
    }
    return {};
}

} // namespace vl::media::detail

namespace vl::media {

bool takes_fast_path(const core::Scene& scene, const platform::CaptureFrameSlot* screen, uint32_t width, uint32_t height)
{
    const core::SourceItem* only = nullptr;
    for (const auto& item : scene.sources) {
        if (!item.visible)
            continue;
        if (only)
            return false;
        only = &item;
    }
    if (!only || only->kind != core::SourceKind::DisplayCapture)
        return false;
    if (!(only->x <= 0.001f && only->y <= 0.001f && only->w >= 0.999f && only->h >= 0.999f))
        return false;
    return screen && screen->width == width && screen->height == height && screen->frame &&
           screen->frame->size() >= static_cast<uint64_t>(width) * height * 4;
}

} // namespace vl::media
