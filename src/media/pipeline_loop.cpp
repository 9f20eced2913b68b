// The pipeline's run: start-up, the pass (commands, audio, video, status) with its idle wait,
// the finish, and the thread body that sets the final status.

#include "media/pipeline_loop.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace vl::media::detail {

using Kind = PipelineState::Kind;

// The clock is kept by reference and must outlive the pipeline, while the shared pointers keep the
// bus, the shared state and the engine alive. Nothing is opened here; encoders, recorder and
// outputs come from start_up().
Pipeline::Pipeline(PipelineSettings settings, platform::SharedCaptureSlot capture, platform::SharedFrameSlot camera,
                   std::shared_ptr<platform::AudioBus> bus, std::shared_ptr<PipelineShared> shared,
                   std::shared_ptr<PipelineEngine> engine, const Clock& clock)
    : settings_(std::move(settings)), capture_(std::move(capture)), camera_(std::move(camera)), bus_(std::move(bus)),
      shared_(std::move(shared)), engine_(std::move(engine)), clock_(clock)
{
}

Status Pipeline::run()
{
    Status result;
    try {
        result = start_up();
        // A failed start-up skips the loop but still reaches finish(), which therefore has to cope
        // with a recorder or encoder that was never created.
        if (result)
            result = loop();
    } catch (const std::exception& e) {
        // A broken invariant ends the run like an error, with a fixed text for the window.
        result = fail(Error(e.what()).context(pipeline_thread_crashed));
    } catch (...) {
        result = fail(pipeline_thread_crashed);
    }
    // Outside the try, so it runs after a normal stop, an error and an exception alike. An
    // exception thrown by finish() itself is caught in pipeline_thread.
    finish();
    return result;
}

Status Pipeline::loop()
{
    for (;;) {
        if (shared_->stop.load())
            break;
        // Commands are applied between passes, so the sets and the recorder do not change under a
        // frame in progress. The queue is drained before the check below, which ends the run as a
        // success once neither publishing nor recording is left.
        while (auto command = shared_->commands.try_receive())
            apply(std::move(*command));
        if (!main_set_ && !portrait_set_ && !recorder_)
            break;
        bool worked = VL_TRY(audio_step());
        // video_step() stands on the left of the ||, otherwise a pass that sent audio would
        // short-circuit and skip its video frame.
        worked = VL_TRY(video_step()) || worked;
        if (seconds_f32(clock_.now() - last_publication_) >= 0.5f)
            publish_status();
        if (!worked)
            shared_->commands.wait(clock_, idle_wait());
    }
    return {};
}

// Until the next audio packet, video frame or status publication is due, in whole
// milliseconds as a 1 ms poll would see them, and at most 10 ms; a command or a stop ends
// the wait sooner.
std::chrono::milliseconds Pipeline::idle_wait() const
{
    constexpr uint64_t longest_ms = 10;
    const uint64_t elapsed = elapsed_ns(start_, clock_.now());
    // The deadlines are all nanoseconds since start_, which lets them be compared with each other
    // and with elapsed.
    uint64_t next = next_audio_due();
    next = std::min(next, next_video_due());
    next = std::min(next, elapsed_ns(start_, last_publication_) + uint64_t {500'000'000});
    // Rounded up, so the thread does not wake just before the deadline: with 2,833,333 ns left the
    // wait is 3 ms, not 2. A deadline already reached gives 1 ms, never zero.
    const uint64_t wait_ms = next > elapsed ? (next - elapsed + 999'999) / 1'000'000 : 1;
    return std::chrono::milliseconds(std::clamp<uint64_t>(wait_ms, 1, longest_ms));
}

Status Pipeline::start_up()
{
    const auto& p = main_profile();
    bool outputs_wanted = !settings_.primary.empty() || !settings_.secondary.empty();
    main_encoder_ = VL_TRY(engine_->create_video_encoder(p.width, p.height, p.fps, p.video_kbps, preferred_vendor_,
                                                         outputs_wanted));
    audio_encoder_ = VL_TRY(engine_->create_audio_encoder(48000, 2, p.audio_kbps));
    // The portrait canvas needs both destinations and a profile; without the profile the secondary
    // destinations are not started either. An encoder that fails to open here fails the whole
    // start-up.
    if (!settings_.secondary.empty() && settings_.secondary_profile) {
        const auto& s = *settings_.secondary_profile;
        portrait_encoder_ = VL_TRY(
            engine_->create_video_encoder(s.width, s.height, s.fps, s.video_kbps, preferred_vendor_, true));
    }
    if (settings_.recording_path) {
        recorder_ = VL_TRY(engine_->create_recorder(*settings_.recording_path, p.width, p.height, p.fps));
        // Advances the recording serial, so it has to precede reset_write_status() below, which
        // publishes that serial.
        begin_recording_writes();
    }
    if (!settings_.primary.empty())
        main_set_ = engine_->start_outputs(settings_.primary, clock_);
    if (!settings_.secondary.empty() && portrait_encoder_)
        portrait_set_ = engine_->start_outputs(settings_.secondary, clock_);
    streaming_ = main_set_ || portrait_set_;
    update_status([&](PipelineStatus& s) {
        s.encoder_name = main_encoder_->name;
        s.hardware_encoder = main_encoder_->hardware;
        s.secondary_active = portrait_encoder_.has_value();
        s.streaming = streaming_;
        s.recording = recorder_ != nullptr;
        if (recorder_)
            reset_write_status(s);
        // A recording alone has no destination to wait for and is Running at once. With streaming,
        // publish_status() sets Running when a destination is live.
        if (recorder_ && !streaming_)
            s.state = {Kind::Running, {}};
    });
    // In units of 100 ns, like the video timestamps: 30 fps gives 333,333. A rate of 0 counts as
    // 1, which avoids dividing by zero.
    frame_duration_ = 10'000'000u / std::max<uint32_t>(p.fps, 1);
    reset_audio_bus(*bus_);
    // Taken after everything is open, so the time spent opening does not count as elapsed and the
    // first video frame, at index 0, is due immediately.
    start_ = clock_.now();
    last_publication_ = start_;
    last_check_ = start_;
    bitrate_.set_from(p.video_kbps);
    bitrate_.adaptive = settings_.adaptive_bitrate;
    return {};
}

void Pipeline::finish()
{
    stop_sets();
    if (recorder_) {
        finish_recorder();
        // Read after finish_recorder(), whose last writes can still change the size and the
        // losses. A recording that never started gives no result, and the previous last_recording
        // stays.
        auto result = recording_result(*recorder_);
        uint64_t size = recorder_->bytes_written();
        update_status([&](PipelineStatus& s) {
            s.recording = false;
            s.recording_path.reset();
            s.recording_bytes = size;
            if (result)
                s.last_recording = result;
        });
        recorder_.reset();
    }
    audio_encoder_.reset();
    main_encoder_.reset();
}

void pipeline_thread(PipelineSettings settings, platform::SharedCaptureSlot capture, platform::SharedFrameSlot camera,
                     std::shared_ptr<platform::AudioBus> bus, std::shared_ptr<PipelineShared> shared,
                     std::shared_ptr<PipelineEngine> engine, const Clock& clock)
{
    Status result;
    try {
        // The block destroys the pipeline before the final status is written below. bus and shared
        // are copied rather than moved because both are used again after it.
        Pipeline pipeline(std::move(settings), std::move(capture), std::move(camera), bus, shared, std::move(engine),
                          clock);
        result = pipeline.run();
    } catch (const std::exception& e) {
        // A broken invariant ends the run like an error, with a fixed text for the window.
        result = fail(Error(e.what()).context(pipeline_thread_crashed));
    } catch (...) {
        result = fail(pipeline_thread_crashed);
    }
    shared->commands.close_receiver();
    platform::set_audio_bus_active(*bus, false);
    if (!result) {
        logger(log_target)->error("Error en pipeline de transmision: {}", result.error().chain());
        shared->status.with([&](PipelineStatus& s) {
            s.streaming = false;
            s.recording = false;
            // The status gets only the outermost text, while the log line above has the whole
            // chain, including the what() of a caught exception.
            s.state = {Kind::Failed, result.error().outermost()};
        });
    } else {
        shared->status.with([&](PipelineStatus& s) {
            s.streaming = false;
            s.recording = false;
            if (s.state.kind != Kind::Failed)
                s.state = {Kind::Stopped, {}};
        });
    }
}

} // namespace vl::media::detail
