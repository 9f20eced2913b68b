#include "media/streamer.hpp"

#include "media/adaptive_bitrate.hpp"
#include "media/command_channel.hpp"

#include "base/log.hpp"
#include "base/side_worker.hpp"
#include "base/text.hpp"
#include "media/nv12.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vl::media {

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using Kind = PipelineState::Kind;

constexpr const char* log_target = "vintralume_platform_win::streamer";
constexpr int64_t audio_packet_duration = 213'333; // 1024 frames at 48 kHz in 100 ns
constexpr int max_audio_packets_per_pass = 8;

float seconds_f32(std::chrono::steady_clock::duration d)
{
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count();
    return static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
}

uint64_t elapsed_ns(TimePoint start, TimePoint now)
{
    return now > start ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count())
                       : 0;
}

std::string error_chain(const Error& error) { return error.chain(); }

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

struct PipelineHandle::Shared {
    Guarded<PipelineStatus> status;
    Guarded<core::Scene> scene;
    std::atomic<bool> stop {false};
    CommandChannel commands;
};

namespace {

using PipelineShared = PipelineHandle::Shared;

class Pipeline {
public:
    Pipeline(PipelineSettings settings, platform::SharedCaptureSlot capture, platform::SharedFrameSlot camera,
             std::shared_ptr<platform::AudioBus> bus, std::shared_ptr<PipelineShared> shared,
             std::shared_ptr<PipelineEngine> engine, const Clock& clock)
        : settings_(std::move(settings)), capture_(std::move(capture)), camera_(std::move(camera)), bus_(std::move(bus)),
          shared_(std::move(shared)), engine_(std::move(engine)), clock_(clock)
    {
    }

    // Whatever ends the run, the publishers are stopped and a recording that holds data is
    // finished and reported.
    Status run()
    {
        Status result;
        try {
            result = start_up();
            if (result)
                result = loop();
        } catch (const std::exception& e) {
            // A broken invariant ends the run like an error, with a fixed text for the window.
            result = fail(Error(e.what()).context(pipeline_thread_crashed));
        } catch (...) {
            result = fail(pipeline_thread_crashed);
        }
        finish();
        return result;
    }

private:
    Status loop()
    {
        for (;;) {
            if (shared_->stop.load())
                break;
            while (auto command = shared_->commands.try_receive())
                apply(std::move(*command));
            if (!main_set_ && !portrait_set_ && !recorder_)
                break;
            bool worked = VL_TRY(audio_step());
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
    std::chrono::milliseconds idle_wait() const
    {
        constexpr uint64_t longest_ms = 10;
        const uint64_t elapsed = elapsed_ns(start_, clock_.now());
        uint64_t next = next_audio_due();
        next = std::min(next, next_video_due());
        next = std::min(next, elapsed_ns(start_, last_publication_) + uint64_t {500'000'000});
        const uint64_t wait_ms = next > elapsed ? (next - elapsed + 999'999) / 1'000'000 : 1;
        return std::chrono::milliseconds(std::clamp<uint64_t>(wait_ms, 1, longest_ms));
    }

    // n x 1024 x 10^9 / 48000 ns = n x 64,000,000 / 3: exact, and no overflow in 64 bits.
    uint64_t next_audio_due() const { return audio_packets_ * 64'000'000ull / 3 + 25'000'000ull; }

    uint64_t next_video_due() const
    {
        const uint64_t fps = std::max<uint32_t>(main_profile().fps, 1);
        return static_cast<uint64_t>(static_cast<unsigned __int128>(frame_index_) * 1'000'000'000u / fps);
    }

    const core::EncodeProfile& main_profile() const { return settings_.primary_profile; }

    SideWorker& portrait_worker()
    {
        if (!portrait_worker_)
            portrait_worker_.emplace("zqk-portrait-encoder");
        return *portrait_worker_;
    }

    void update_status(const std::function<void(PipelineStatus&)>& change) { shared_->status.with(change); }

    Status start_up()
    {
        const auto& p = main_profile();
        bool outputs_wanted = !settings_.primary.empty() || !settings_.secondary.empty();
        main_encoder_ = VL_TRY(engine_->create_video_encoder(p.width, p.height, p.fps, p.video_kbps, preferred_vendor_,
                                                             outputs_wanted));
        audio_encoder_ = VL_TRY(engine_->create_audio_encoder(48000, 2, p.audio_kbps));
        if (!settings_.secondary.empty() && settings_.secondary_profile) {
            const auto& s = *settings_.secondary_profile;
            portrait_encoder_ = VL_TRY(
                engine_->create_video_encoder(s.width, s.height, s.fps, s.video_kbps, preferred_vendor_, true));
        }
        if (settings_.recording_path) {
            recorder_ = VL_TRY(engine_->create_recorder(*settings_.recording_path, p.width, p.height, p.fps));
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
            if (recorder_ && !streaming_)
                s.state = {Kind::Running, {}};
        });
        frame_duration_ = 10'000'000u / std::max<uint32_t>(p.fps, 1);
        reset_audio_bus(*bus_);
        start_ = clock_.now();
        last_publication_ = start_;
        last_check_ = start_;
        bitrate_.set_from(p.video_kbps);
        bitrate_.adaptive = settings_.adaptive_bitrate;
        return {};
    }

    // ---- commands ----

    void apply(PipelineCommand command)
    {
        std::visit([&](auto& c) { apply_one(c); }, command);
    }

    void apply_one(StartRecording& c)
    {
        if (recorder_) {
            (void)recorder_->finish();
            recorder_.reset();
        }
        const auto& p = main_profile();
        auto created = engine_->create_recorder(c.path, p.width, p.height, p.fps);
        if (!created) {
            logger(log_target)->error("No se pudo iniciar grabacion MP4 en caliente: {}", error_chain(created.error()));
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

    void apply_one(StopRecording&)
    {
        if (!recorder_)
            return;
        finish_recorder();
        auto recorder = std::move(recorder_);
        auto result = recording_result(*recorder);
        update_status([&](PipelineStatus& s) {
            s.recording = false;
            s.recording_path.reset();
            s.recording_bytes = 0;
            if (result)
                s.last_recording = result;
        });
    }

    void apply_one(StartStreaming& c)
    {
        stop_sets();
        bitrate_.set_from(c.video_kbps);
        (void)set_encoder_bitrate(*main_encoder_, bitrate_.target);
        if (!c.primary.empty())
            main_set_ = engine_->start_outputs(std::move(c.primary), clock_);
        std::optional<std::string> portrait_error;
        if (!c.secondary.empty() && c.secondary_profile) {
            const auto& s = *c.secondary_profile;
            auto encoder = engine_->create_video_encoder(s.width, s.height, s.fps, s.video_kbps, preferred_vendor_,
                                                         true);
            if (encoder) {
                portrait_encoder_ = std::move(*encoder);
                portrait_set_ = engine_->start_outputs(std::move(c.secondary), clock_);
            } else {
                // The main canvas goes live without it; the window shows why.
                logger(log_target)->error("No se pudo iniciar el encoder vertical: {}", error_chain(encoder.error()));
                portrait_error = encoder.error().outermost();
            }
        }
        const bool portrait_failed = portrait_error.has_value();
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
        bitrate_.adaptive = c.adaptive_bitrate;
        bitrate_.stable_checks = 0;
        bitrate_.dropped_at_last_check = 0;
    }

    void apply_one(StopStreaming&)
    {
        stop_sets();
        update_status([&](PipelineStatus& s) {
            s.secondary_active = false;
            s.streaming = false;
            s.destinations.clear();
            s.total_kbps = 0;
            s.abr_reduced = false;
            if (recorder_)
                s.state = {Kind::Running, {}};
        });
        streaming_ = false;
    }

    void stop_sets()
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

    static std::optional<RecordingResult> recording_result(const core::Recorder& recorder)
    {
        if (!recorder.started())
            return std::nullopt;
        const core::WriteLosses losses = recorder.losses();
        return RecordingResult {path_text(recorder.path()), recorder.bytes_written(), losses.fragments,
                                losses.media_ms};
    }

    // ---- recording writes ----

    // The recorder survives write errors (a full disk, a drive that went away) and goes on with
    // later fragments; the status says what is lost, and the log says when writing fails and
    // when it works again, never once per fragment. Live streaming is not affected.

    void begin_recording_writes()
    {
        losses_seen_ = {};
        write_error_.reset();
        ++recording_serial_;
    }

    void reset_write_status(PipelineStatus& s) const
    {
        s.recording_serial = recording_serial_;
        s.recording_lost_fragments = 0;
        s.recording_lost_ms = 0;
        s.recording_write_error.reset();
        s.recording_write_failing = false;
    }

    // A failed finish keeps what it had not reached (the audio of the last fragment) pending,
    // and the recorder's destructor would write it after the size was reported: a second try
    // now leaves nothing for the destructor, so the reported size is the file's.
    void finish_recorder()
    {
        Status finished = recorder_->finish();
        watch_writes(finished);
        if (!finished)
            watch_writes(recorder_->finish());
    }

    void watch_writes(const Status& written)
    {
        if (!written && !write_error_)
            write_error_ = written.error().chain();
        const core::WriteLosses losses = recorder_->losses();
        if (losses == losses_seen_)
            return;
        const std::string path = path_text(recorder_->path());
        if (losses.failing && !losses_seen_.failing)
            logger(log_target)->warn("No se pudo escribir la grabacion MP4 {}: {}", path, write_error_.value_or("?"));
        else if (!losses.failing && losses_seen_.failing)
            logger(log_target)->warn("La grabacion MP4 {} vuelve a escribirse; perdidos {} fragmento(s), {} ms", path,
                                     losses.fragments, losses.media_ms);
        losses_seen_ = losses;
        update_status([&](PipelineStatus& s) {
            s.recording_lost_fragments = losses.fragments;
            s.recording_lost_ms = losses.media_ms;
            s.recording_write_error = write_error_;
            s.recording_write_failing = losses.failing;
        });
    }

    // ---- audio ----

    Result<bool> audio_step()
    {
        uint64_t elapsed = elapsed_ns(start_, clock_.now());
        bool worked = false;
        for (int i = 0; i < max_audio_packets_per_pass; ++i) {
            if (elapsed < next_audio_due())
                break;
            std::vector<int16_t> pcm = platform::mix_audio(*bus_, 1024);
            int64_t pts = static_cast<int64_t>(audio_packets_ * 640'000ull / 3);
            auto packets = VL_TRY(audio_encoder_->encode(pcm, pts, audio_packet_duration));
            ++audio_packets_;
            worked = true;
            for (auto& packet : packets) {
                if (recorder_)
                    recorder_->push_audio(packet.timestamp_ms, packet.data);
                auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(packet.data));
                if (main_set_)
                    main_set_->send_audio(packet.timestamp_ms, shared);
                if (portrait_set_)
                    portrait_set_->send_audio(packet.timestamp_ms, shared);
                ++audio_frames_;
            }
        }
        return worked;
    }

    // ---- video ----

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

    Result<bool> video_step()
    {
        uint64_t elapsed = elapsed_ns(start_, clock_.now());
        if (elapsed < next_video_due())
            return false;
        const uint64_t fps = std::max<uint32_t>(main_profile().fps, 1);
        int64_t pts = static_cast<int64_t>(elapsed / 100);
        if (pts <= last_pts_ + 10'000)
            pts = last_pts_ + 10'000;
        last_pts_ = pts;
        uint64_t by_clock = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * fps / 1'000'000'000u) + 1;
        frame_index_ = std::max(frame_index_ + 1, by_clock);

        auto scene = shared_->scene.with([](core::Scene& s) { return s.clone(); });
        auto screen = capture_ ? capture_->with([](platform::CaptureFrameSlot& s) { return s; }) : std::nullopt;
        auto camera = camera_ ? camera_->with([](platform::FrameSlot& s) { return s; }) : std::nullopt;
        if (!scene)
            return true;
        PictureInputs inputs {std::move(*scene), screen ? std::optional(screen->frame_counter) : std::nullopt,
                              camera ? std::optional(camera->frame_counter) : std::nullopt};
        ComposeInput input {inputs.scene, screen ? &*screen : nullptr, camera ? &*camera : nullptr};

        // The portrait canvas is drawn first, then encoded beside the main one: each x264
        // session keeps a thread busy for a good part of a frame's time. A portrait failure
        // skips its frame; the main canvas goes on.
        std::optional<Result<std::vector<EncodedPacket>>> portrait_units;
        const bool portrait = portrait_encoder_ && portrait_set_;
        if (portrait) {
            if (!portrait_picture_.holds(inputs, *portrait_encoder_)) {
                const uint32_t pw = portrait_encoder_->width;
                const uint32_t ph = portrait_encoder_->height;
                if (auto planes = video_frame_picture(*portrait_encoder_)) {
                    engine_->compose_portrait(pw, ph, input, portrait_picture_.rgba);
                    rgba_to_nv12(portrait_picture_.rgba, pw, ph, pw, ph, *planes);
                    portrait_picture_.made_from = inputs;
                }
            }
            portrait_worker().run([&, pts] {
                portrait_units = encode_video_picture(*portrait_encoder_, pts, frame_duration_);
            });
        }
        // However this step ends, the portrait job is done with the encoder first.
        struct PortraitWait {
            Pipeline& pipeline;
            bool active;
            ~PortraitWait()
            {
                try {
                    if (active)
                        pipeline.portrait_worker().wait();
                } catch (...) {
                    // The step is already failing; its own error is the one reported.
                }
            }
        } portrait_wait {*this, portrait};

        // Converted straight into the encoder's own picture: no copy on the way.
        if (!main_picture_.holds(inputs, *main_encoder_)) {
            const uint32_t width = main_encoder_->width;
            const uint32_t height = main_encoder_->height;
            const Nv12Planes planes = VL_TRY(video_frame_picture(*main_encoder_));
            if (takes_fast_path(inputs.scene, input.screen, width, height)) {
                rgba_to_nv12(*screen->frame, width, height, width, height, planes);
            } else {
                engine_->compose_main(width, height, input, main_picture_.rgba);
                rgba_to_nv12(main_picture_.rgba, width, height, width, height, planes);
            }
            main_picture_.made_from = inputs;
        }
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

        if (portrait) {
            portrait_wait.active = false;
            portrait_worker().wait();
            if (portrait_units && *portrait_units) {
                for (auto& unit : **portrait_units)
                    portrait_set_->send_video(unit.timestamp_ms, unit.keyframe,
                                              std::make_shared<const std::vector<uint8_t>>(std::move(unit.data)));
            }
        }
        return true;
    }

    // ---- status ----

    void publish_status()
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
        float fps = static_cast<float>(new_frames) / interval;
        uint64_t recording_bytes = recorder_ ? recorder_->bytes_written() : 0;
        last_publication_ = now;

        bool adapting = streaming_ && bitrate_.adaptive;
        if (adapting && now - last_check_ >= 2s) {
            last_check_ = now;
            abr_check(bitrate_, dropped, [&](uint32_t kbps_new) { return set_encoder_bitrate(*main_encoder_, kbps_new); });
        }
        update_status([&](PipelineStatus& s) {
            s.destinations = std::move(gathered);
            s.bytes_sent = bytes;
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

    void finish()
    {
        stop_sets();
        if (recorder_) {
            finish_recorder();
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

void pipeline_thread(PipelineSettings settings, platform::SharedCaptureSlot capture, platform::SharedFrameSlot camera,
                     std::shared_ptr<platform::AudioBus> bus, std::shared_ptr<PipelineShared> shared,
                     std::shared_ptr<PipelineEngine> engine, const Clock& clock)
{
    Status result;
    try {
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

} // namespace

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

// ---- handle ----

PipelineHandle& PipelineHandle::operator=(PipelineHandle&& other) noexcept
{
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

PipelineHandle::~PipelineHandle() { stop(); }

PipelineHandle start_pipeline(PipelineSettings settings, platform::SharedCaptureSlot capture,
                              platform::SharedFrameSlot camera, std::shared_ptr<platform::AudioBus> bus,
                              core::Scene scene, std::shared_ptr<PipelineEngine> engine, const Clock& clock)
{
    PipelineStatus initial;
    bool outputs = !settings.primary.empty() || !settings.secondary.empty();
    if (settings.recording_path)
        initial.recording_path = path_text(*settings.recording_path);
    initial.state = {outputs ? Kind::Connecting : Kind::Running, {}};
    initial.streaming = outputs;
    initial.recording = settings.recording_path.has_value();

    PipelineHandle handle;
    handle.shared_ = std::make_shared<PipelineShared>();
    *handle.shared_->status.lock() = std::move(initial);
    *handle.shared_->scene.lock() = std::move(scene);
    try {
        handle.thread_.emplace("zqk-live-pipeline", [settings = std::move(settings), capture = std::move(capture),
                                                     camera = std::move(camera), bus = std::move(bus),
                                                     shared = handle.shared_, engine = std::move(engine),
                                                     &clock]() mutable {
            pipeline_thread(std::move(settings), std::move(capture), std::move(camera), std::move(bus),
                            std::move(shared), std::move(engine), clock);
        });
    } catch (...) {
        // Without a thread nothing is live or recording: say so instead of a status that lies.
        handle.thread_.reset();
        handle.shared_->commands.close_receiver();
        handle.shared_->status.with([](PipelineStatus& s) {
            s.streaming = false;
            s.recording = false;
            s.state = {Kind::Failed, pipeline_thread_start_failed};
        });
    }
    return handle;
}

bool PipelineHandle::set_scene(const core::Scene& scene)
{
    if (!shared_)
        return false;
    auto replaced = shared_->scene.with([&](core::Scene& copy) {
        if (copy == scene)
            return false;
        copy = scene.clone();
        return true;
    });
    return replaced.value_or(false);
}

void PipelineHandle::send(PipelineCommand command)
{
    if (shared_)
        shared_->commands.send(std::move(command));
}

std::optional<RecordingResult> PipelineHandle::take_recording_result()
{
    if (!shared_)
        return std::nullopt;
    auto taken = shared_->status.with([](PipelineStatus& s) {
        auto result = std::move(s.last_recording);
        s.last_recording.reset();
        return result;
    });
    return taken ? *taken : std::nullopt;
}

PipelineStatus PipelineHandle::status() const
{
    if (!shared_)
        return {};
    auto copy = shared_->status.with([](PipelineStatus& s) { return s; });
    return copy ? *copy : PipelineStatus {};
}

void PipelineHandle::stop()
{
    if (!shared_)
        return;
    shared_->stop.exchange(true, std::memory_order_seq_cst);
    shared_->commands.interrupt();
    if (!thread_)
        return;
    thread_->join();
    thread_.reset();
}

} // namespace vl::media
