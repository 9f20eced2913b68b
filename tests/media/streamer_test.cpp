/*
 * Runs the streaming pipeline on fakes and a manual clock and checks its pacing, commands, status,
 * bitrate steps and recordings. Running::start launches the pipeline, whose idle waits move the
 * clock up to the engine's limit, where it is held. The fakes write each call of interest to the
 * engine's Log, which threads share under its mutex. Plain fields of the engine are set before
 * start(), while the atomic ones may change during a run. The last test puts the real MP4 recorder
 * behind the pipeline and makes its writes fail in a child process.
 */
#include "base/log.hpp"
#include "core/mp4_boxes.hpp"
#include "core/mp4_recorder.hpp"
#include "media/adaptive_bitrate.hpp"
#include "media/command_channel.hpp"
#include "media/streamer.hpp"
#include "support/eventually.hpp"
#include "support/fake_pipeline_engine.hpp"
#include "support/in_child.hpp"
#include "support/manual_clock.hpp"
#include "support/media_fixtures.hpp"
#include "support/media_probe.hpp"
#include "support/process.hpp"
#include "support/pipeline_commands.hpp"
#include "support/temp_dir.hpp"

#include <cmath>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using vl::media::PipelineState;
using Kind = PipelineState::Kind;

// ---- fakes: a fake clock that moves only when the loop idles (or a fake stalls it) ----

struct Log {
    // Guards everything below: the main and portrait encoders write from different threads, and
    // some tests read while the loop is running.
    std::mutex mutex;
    struct Encode {
        int64_t pts;
        int64_t duration;
        std::chrono::nanoseconds at;
        // Numbers the encodes across audio, video and portrait. Several of them can share one
        // instant of the manual clock, and then only this gives their order.
        int sequence = 0;
        uint8_t luma = 0; // of the frame's first pixel
        // The default is evaluated where the entry is built, inside encode(), so it names the
        // encoding thread.
        std::thread::id thread = std::this_thread::get_id();
    };
    int next_sequence = 0;
    std::vector<Encode> audio, video, portrait;
    std::vector<std::string> events;
    void event(std::string e)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
};

class FakeEngine;

// Checks the size of each frame, logs it and answers with a tiny packet. encode() is defined
// further down because it needs the complete FakeEngine.
class FakeVideo final : public vl::media::H264Session {
public:
    FakeVideo(FakeEngine& engine, bool portrait, uint32_t w, uint32_t h) : engine_(engine), portrait_(portrait), w_(w), h_(h) {}
    vl::Result<std::vector<vl::media::EncodedPacket>> encode(std::span<const uint8_t> nv12, int64_t pts,
                                                             int64_t duration) override;
    bool set_bitrate(uint32_t) override { return true; }
    bool force_keyframe() override
    {
        // Takes effect at the next encode, which clears it again. It starts out true, so the first
        // packet is a keyframe without being asked for.
        keyframe_next_ = true;
        return true;
    }

private:
    FakeEngine& engine_;
    bool portrait_;
    uint32_t w_, h_;
    bool keyframe_next_ = true;
};

class FakeAudio final : public vl::media::AudioEncoder {
public:
    explicit FakeAudio(FakeEngine& engine) : engine_(engine) {}
    vl::Result<std::vector<vl::media::AacPacket>> encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration) override;

private:
    FakeEngine& engine_;
};

// Writes no file. Its create, config and finish events give the order of the recordings, and each
// video packet counts as 100 bytes, so the size reported tells how many frames arrived.
class FakeRecorder final : public vl::core::Recorder {
public:
    FakeRecorder(Log& log, std::filesystem::path path) : log_(log), path_(std::move(path)) {}
    void set_video_config(vl::core::ByteView, vl::core::ByteView) override { log_.event("config " + path_.string()); }
    vl::Status push_video(uint32_t, bool keyframe, vl::core::ByteView) override
    {
        // Set by the first keyframe and kept from then on.
        started_ = started_ || keyframe;
        bytes_ += 100;
        return {};
    }
    void push_audio(uint32_t, vl::core::ByteView) override {}
    vl::Status finish() override
    {
        log_.event("finish " + path_.string());
        return {};
    }
    const std::filesystem::path& path() const override { return path_; }
    uint64_t bytes_written() const override { return bytes_; }
    bool started() const override { return started_; }

private:
    Log& log_;
    std::filesystem::path path_;
    uint64_t bytes_ = 0;
    bool started_ = false;
};

// Opens no connection: every output given is reported as Live from construction until the end,
// also after stop().
class FakeSet final : public vl::core::OutputSet {
public:
    FakeSet(Log& log, std::vector<vl::core::OutputTarget> outputs) : log_(log)
    {
        for (auto& o : outputs) {
            vl::core::DestinationStatus s;
            s.id = o.id;
            s.label = o.label;
            s.state.kind = vl::core::DestinationState::Kind::Live;
            statuses_.push_back(s);
        }
    }
    void send_video(uint32_t, bool, vl::core::SharedBytes) override {}
    void send_audio(uint32_t, vl::core::SharedBytes) override {}
    std::vector<vl::core::DestinationStatus> statuses() const override { return statuses_; }
    void stop() override { log_.event("stop set"); }

private:
    Log& log_;
    std::vector<vl::core::DestinationStatus> statuses_;
};

class FakeEngine final : public vl::media::PipelineEngine {
public:
    // The order of the checks matters: the hold comes first, so a test can read the status that
    // start_pipeline left before an encoder is made or refused.
    vl::Result<vl::media::H264Encoder> create_video_encoder(uint32_t w, uint32_t h, uint32_t, uint32_t,
                                                            std::optional<vl::platform::GpuVendor>, bool) override
    {
        while (hold_start.load())
            std::this_thread::sleep_for(100us);
        // Two messages are nested here, and the tests expect only the outer one, "No se encontro
        // encoder H.264", in the status.
        if (fail_video)
            return vl::fail(vl::Error("MFTEnumEx fallo").context("No se encontro encoder H.264"));
        // Encoders are told apart by order alone: the first one made is the main one and each
        // later one is portrait. A refused portrait encoder also raises the count, so the next
        // attempt is still portrait.
        bool portrait = video_encoders_made++ > 0;
        if (portrait && fail_portrait)
            return vl::fail("sin encoder vertical");
        return vl::media::H264Encoder {"H.264 de prueba", std::make_unique<FakeVideo>(*this, portrait, w, h), w, h, false};
    }
    vl::Result<std::unique_ptr<vl::media::AudioEncoder>> create_audio_encoder(uint32_t, uint16_t, uint32_t) override
    {
        return std::make_unique<FakeAudio>(*this);
    }
    vl::Result<std::unique_ptr<vl::core::Recorder>> create_recorder(const std::filesystem::path& path, uint32_t,
                                                                     uint32_t, uint32_t) override
    {
        // The marker in the path makes creation fail before the event is logged, so a refused
        // recording leaves no "create" entry.
        if (path.string().find("imposible") != std::string::npos)
            return vl::fail("No se pudo crear el archivo MP4");
        log.event("create " + path.string());
        return std::make_unique<FakeRecorder>(log, path);
    }
    std::unique_ptr<vl::core::OutputSet> start_outputs(std::vector<vl::core::OutputTarget> outputs,
                                                        const vl::Clock&) override
    {
        log.event("start set " + std::to_string(outputs.size()));
        return std::make_unique<FakeSet>(log, std::move(outputs));
    }
    // Every drawing is a grey of its own: (10n, 10n, 10n) for the n-th.
    void compose_main(uint32_t w, uint32_t h, const vl::media::ComposeInput&, std::vector<uint8_t>& canvas) override
    {
        // The first drawing fills the canvas with 10 and the fourth with 40. The 26th would wrap
        // to 4 (260 - 256), so a test that computes the grey from the count must stay below that.
        canvas.assign(size_t(w) * h * 4, static_cast<uint8_t>(10 * ++composed));
    }
    void compose_portrait(uint32_t w, uint32_t h, const vl::media::ComposeInput&, std::vector<uint8_t>& canvas) override
    {
        canvas.assign(size_t(w) * h * 4, static_cast<uint8_t>(10 * ++composed_portrait));
    }
    std::chrono::nanoseconds time() const { return clock.elapsed(); }
    // Moves the clock from inside a call, as if that call had taken so long.
    void stall(std::chrono::nanoseconds d) { clock.advance(d); }

    Log log;
    // The loop's clock: its idle sleeps move it until `limit`.
    vl::test::ManualClock clock;
    // start() passes this to the clock, so a later change doesn't move the hold; a test that wants
    // to go on calls hold_at itself.
    std::chrono::nanoseconds limit = 1s;
    std::atomic<int> composed {0};
    std::atomic<int> composed_portrait {0};
    bool fail_video = false;
    std::atomic<bool> hold_start {false}; // the thread waits before its first encoder while set
    std::atomic<bool> fail_portrait {false};
    std::atomic<int> fail_main_encode_at {-1}; // the main encoder fails at this frame
    int video_encoders_made = 0;
    // Called for main frames only, on the encoding thread and with the log's mutex released, so a
    // hook may use the log or send commands without a deadlock.
    std::function<void(size_t frame)> on_video_frame;
};

vl::Result<std::vector<vl::media::EncodedPacket>> FakeVideo::encode(std::span<const uint8_t> nv12, int64_t pts,
                                                                    int64_t duration)
{
    // NV12 is a full plane of luma and half as many bytes of chroma: 64 x 36 gives 2304 + 1152 =
    // 3456 bytes.
    if (nv12.size() != size_t(w_) * h_ * 3 / 2)
        return vl::fail("Tamaño de cuadro NV12 invalido para el encoder");
    size_t index;
    {
        std::lock_guard lock(engine_.log.mutex);
        auto& list = portrait_ ? engine_.log.portrait : engine_.log.video;
        list.push_back({pts, duration, engine_.time(), engine_.log.next_sequence++, nv12[0]});
        // The position in the list is the number of the frame, counted from 0 and separately for
        // each canvas.
        index = list.size() - 1;
    }
    if (!portrait_ && engine_.on_video_frame)
        engine_.on_video_frame(index);
    // The frame was logged above, so a failure at frame 3 leaves four entries in the list.
    if (!portrait_ && int(index) == engine_.fail_main_encode_at.load())
        return vl::fail(vl::Error("ProcessInput fallo").context("Fallo el encoder H.264"));
    vl::media::EncodedPacket packet;
    // SPS, PPS and an IDR on keyframes, a slice otherwise.
    packet.keyframe = keyframe_next_;
    keyframe_next_ = false;
    // The low five bits of the byte after each start code give the type: 0x67 is 7, 0x68 is 8,
    // 0x65 is 5 and 0x41 is 1.
    packet.data = packet.keyframe ? std::vector<uint8_t> {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65, 5}
                                  : std::vector<uint8_t> {0, 0, 0, 1, 0x41, 6};
    // Timestamps count units of 100 ns, so 10000 of them make a millisecond: 333333 becomes 33.
    packet.timestamp_ms = static_cast<uint32_t>(pts / 10000);
    return std::vector<vl::media::EncodedPacket> {packet};
}

vl::Result<std::vector<vl::media::AacPacket>> FakeAudio::encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration)
{
    // One AAC frame is 1024 samples for each of the two channels.
    EXPECT_EQ(pcm.size(), 2048u);
    std::lock_guard lock(engine_.log.mutex);
    engine_.log.audio.push_back({pts, duration, engine_.time(), engine_.log.next_sequence++});
    return std::vector<vl::media::AacPacket> {{{1, 2, 3}, static_cast<uint32_t>(pts / 10000)}};
}

// The camera slot stays without a picture, but the scene still goes through compose_main, where
// drawings are counted.
vl::core::Scene camera_scene()
{
    vl::core::Scene scene {"s", "CH 01", "Prueba", {}};
    vl::core::SourceItem cam;
    cam.id = "src-cam";
    cam.kind = vl::core::SourceKind::Camera;
    scene.sources.push_back(cam);
    return scene;
}

// Has no server address, so it suits only engines that open no connection.
vl::core::OutputTarget out(std::string id)
{
    vl::core::OutputTarget o;
    o.id = id;
    o.label = id;
    return o;
}

// One output and a very small canvas, so that a second of frames costs little real time. The
// values after fps are 2500 kbps of video, 128 of audio, 48 kHz and two channels.
vl::media::PipelineSettings settings(uint32_t fps = 30)
{
    vl::media::PipelineSettings s;
    s.primary = {out("a")};
    s.primary_profile = {64, 36, fps, 2500, 128, 48000, 2};
    return s;
}

// Keeps together what a pipeline needs. The handle is declared after the engine, bus and slots, so
// it is destroyed before them.
struct Running {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<vl::platform::AudioBus> bus = vl::platform::new_audio_bus();
    vl::platform::SharedCaptureSlot capture = std::make_shared<vl::Guarded<vl::platform::CaptureFrameSlot>>();
    vl::platform::SharedFrameSlot camera = std::make_shared<vl::Guarded<vl::platform::FrameSlot>>();
    vl::media::PipelineHandle handle;
    const vl::Clock* clock = nullptr; // the engine's own unless set

    void start(vl::media::PipelineSettings s, vl::core::Scene scene = camera_scene())
    {
        // The hold has to be in place before the thread exists, or the loop could run past the
        // limit unseen.
        engine->clock.hold_at(engine->limit);
        handle = vl::media::start_pipeline(std::move(s), capture, camera, bus, std::move(scene), engine,
                                           clock ? *clock : engine->clock);
    }
    // Until the loop has gone idle at the limit, so that the work due there is done (reaching
    // the limit alone is not enough: the frame due at that instant may still be ahead of it).
    void run_until_limit()
    {
        // Stopped and Failed end the wait too, because a finished loop no longer moves the clock.
        while ((engine->time() < engine->limit || engine->clock.held_waits() == 0) &&
               pipeline_status(handle).state.kind != Kind::Stopped && pipeline_status(handle).state.kind != Kind::Failed)
            std::this_thread::sleep_for(1ms);
    }
    // Polls in real time, for at least 2 s before giving up, since the status changes on the
    // pipeline's thread. A state that lasts less than a poll can be missed, so wait only for
    // states that stay.
    bool wait_state(Kind kind)
    {
        for (int i = 0; i < 2000; ++i) {
            if (pipeline_status(handle).state.kind == kind)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

// Audio timestamps must follow from the packet's number and video from the clock. The two are
// checked together over the first second, with both ends included.
TEST(PipelinePacing, AudioByCounterVideoByClock)
{
    Running r;
    r.start(settings(30));
    r.run_until_limit();
    stop_pipeline(r.handle);
    std::lock_guard lock(r.engine->log.mutex);
    const auto& video = r.engine->log.video;
    const auto& audio = r.engine->log.audio;
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].at, 0ns);
    EXPECT_EQ(video[0].pts, 0);
    // A thirtieth of a second in units of 100 ns, rounded down.
    EXPECT_EQ(video[0].duration, 333'333);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0].at, 25ms);
    for (size_t n = 0; n < audio.size(); ++n) {
        // 1024 samples at 48 kHz last 640000 / 3 units. Multiplying before dividing keeps the
        // rounding from adding up: packet 3 is at 640000, where three rounded durations would give
        // 639999.
        EXPECT_EQ(audio[n].pts, int64_t(n * 640'000 / 3));
        EXPECT_EQ(audio[n].duration, 213'333);
    }
    EXPECT_EQ(audio.size(), 46u); // the last packet due at or before 1 s: n = 45 at 985 ms
    EXPECT_EQ(video.size(), 31u); // frames 0..30, the last due at 1000 ms
    // A frame is made at the first whole millisecond at or after its due time: frame 1 is due at
    // 33.33 ms and comes at 34 ms, while frame 3 is due at exactly 100 ms and comes then.
    for (size_t k = 1; k < video.size(); ++k)
        EXPECT_EQ(video[k].at, std::chrono::nanoseconds(((k * 1'000'000'000ull / 30) + 999'999) / 1'000'000 * 1'000'000));
}

// After a stall, audio must catch up packet by packet, because each one carries a part of the
// sound, while video makes one late frame and drops those it missed.
TEST(PipelinePacing, StallGivesAudioBurstAndOneLateFrame)
{
    Running r;
    // The hook runs inside the encode of frame 5, so the loop finds the clock 200 ms further on
    // when the call returns.
    r.engine->on_video_frame = [&](size_t frame) {
        if (frame == 5)
            r.engine->stall(200ms);
    };
    r.start(settings(30));
    r.run_until_limit();
    stop_pipeline(r.handle);
    std::lock_guard lock(r.engine->log.mutex);
    const auto& video = r.engine->log.video;
    const auto& audio = r.engine->log.audio;
    // Frame 5 came at 167 ms; the stall leaves the clock at 367 ms.
    ASSERT_GT(video.size(), 7u);
    EXPECT_EQ(video[5].at, 167ms);
    EXPECT_EQ(video[6].at, 367ms);
    // Six frame periods of a thirtieth of a second lie between the two, which is 200 ms or
    // 2,000,000 units.
    EXPECT_EQ(video[6].pts - video[5].pts, 2'000'000);
    EXPECT_EQ(video[7].at, 400ms); // index 11: frames 6 to 10 were skipped
    // Ten packets are due at 367 ms: eight in the pass that also makes the late frame, two in
    // the next one.
    std::vector<int> burst;
    for (const auto& a : audio)
        if (a.at == 367ms)
            burst.push_back(a.sequence);
    // Packet n is due at 25 ms + n x 21.33 ms. Packet 6 (153 ms) went out before the stall, so the
    // burst is packet 7 (174.3 ms) to packet 16 (366.3 ms).
    ASSERT_EQ(burst.size(), 10u);
    // All of these share the instant 367 ms, so the sequence numbers have to show that the frame
    // falls between the eighth packet and the ninth.
    EXPECT_GT(video[6].sequence, burst[7]);
    EXPECT_LT(video[6].sequence, burst[8]);
    for (size_t n = 0; n < audio.size(); ++n)
        EXPECT_EQ(audio[n].pts, int64_t(n * 640'000 / 3));
}

// The manual clock, with every wait the loop asks for written down.
class WaitRecordingClock final : public vl::Clock {
public:
    explicit WaitRecordingClock(const vl::test::ManualClock& inner) : inner_(inner) {}
    std::chrono::steady_clock::time_point now() const override { return inner_.now(); }
    std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
    void sleep_for(std::chrono::nanoseconds d) const override
    {
        record(d);
        inner_.sleep_for(d);
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                  const std::function<bool()>& ready) const override
    {
        // Noted before waiting, so the list holds what the loop asked for, even when a command
        // ends the wait early.
        record(timeout);
        return inner_.wait_for(cv, lock, timeout, ready);
    }
    std::vector<std::chrono::nanoseconds> waits() const
    {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    void record(std::chrono::nanoseconds d) const
    {
        std::lock_guard lock(mutex_);
        // From 1 s on the clock is held and the loop idles again and again in the same place;
        // counting those waits would make the total depend on the speed of the machine.
        if (inner_.elapsed() < 1s)
            waits_.push_back(d);
    }
    const vl::test::ManualClock& inner_;
    // Mutable because the clock's interface is const, and locked because the loop writes while the
    // test's thread may read.
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> waits_;
};

TEST(PipelinePacing, IdleLoopSleepsUntilTheNextDueTimeAtMostTenMilliseconds)
{
    Running r;
    WaitRecordingClock clock(r.engine->clock);
    // The pipeline uses this clock by reference, and it is declared after r and so destroyed
    // before it. The pipeline must therefore be stopped before the test leaves its scope.
    r.clock = &clock;
    r.start(settings(30));
    r.run_until_limit();
    stop_pipeline(r.handle);
    auto waits = clock.waits();
    // 31 frames, 46 audio packets and two status publications in the first second, none more
    // than 21 ms from the next: at most two waits between two of them (a 1 ms poll makes a
    // thousand), and none past the next due time (the pacing test pins the times).
    EXPECT_LE(waits.size(), 2 * (31u + 46u + 2u));
    // The lower bound keeps the test from passing when the pipeline never used this clock.
    EXPECT_GE(waits.size(), 31u);
    for (auto wait : waits) {
        EXPECT_GE(wait, 1ms);
        EXPECT_LE(wait, 10ms);
    }
}

TEST(PipelineCommandChannel, ACommandOrAnInterruptEndsTheWait)
{
    // A lost wake-up would leave these waits to their hour-long time-out.
    vl::media::CommandChannel channel;
    // The command may arrive before or after the wait begins, and the wait must end in both cases.
    std::thread sender([&] { channel.send(vl::media::StopRecording {}); });
    channel.wait(vl::SystemClock::instance(), 1h);
    sender.join();
    // Waiting only reports that something is there: the command stays in the channel until it is
    // received.
    EXPECT_TRUE(channel.try_receive());

    std::thread stopper([&] { channel.interrupt(); });
    channel.wait(vl::SystemClock::instance(), 1h);
    stopper.join();
    channel.wait(vl::SystemClock::instance(), 1h); // stays interrupted
    EXPECT_FALSE(channel.try_receive());
}

// Adds an upright canvas and takes over the main frame rate, so that the frames of both can be
// compared one to one.
vl::media::PipelineSettings with_portrait(vl::media::PipelineSettings s)
{
    s.secondary = {out("v")};
    s.secondary_profile = vl::core::EncodeProfile {36, 64, s.primary_profile.fps, 2500, 128, 48000, 2};
    return s;
}

// Each portrait frame must carry the timestamp and the instant of its main frame although another
// thread encodes it. Equal instants hold because the clock moves only when the loop idles.
TEST(PipelinePortrait, EncodedBesideTheMainCanvasFrameForFrame)
{
    Running r;
    r.start(with_portrait(settings(30)));
    r.run_until_limit();
    stop_pipeline(r.handle);
    std::lock_guard lock(r.engine->log.mutex);
    const auto& video = r.engine->log.video;
    const auto& portrait = r.engine->log.portrait;
    ASSERT_EQ(video.size(), 31u);
    ASSERT_EQ(portrait.size(), video.size());
    for (size_t k = 0; k < video.size(); ++k) {
        EXPECT_EQ(portrait[k].pts, video[k].pts);
        EXPECT_EQ(portrait[k].at, video[k].at);
        EXPECT_NE(portrait[k].thread, video[k].thread);
    }
}

// Frame 3 is the fourth. Both lists must end with four entries: the main one logs the frame before
// failing, and the portrait encode of the same tick is completed rather than abandoned.
TEST(PipelinePortrait, AFailingMainEncoderEndsTheRunOnceThePortraitFrameIsDone)
{
    Running r;
    r.engine->fail_main_encode_at = 3;
    r.start(with_portrait(settings(30)));
    ASSERT_TRUE(r.wait_state(Kind::Failed));
    EXPECT_EQ(pipeline_status(r.handle).state.error, "Fallo el encoder H.264");
    stop_pipeline(r.handle);
    std::lock_guard lock(r.engine->log.mutex);
    EXPECT_EQ(r.engine->log.video.size(), 4u);
    EXPECT_EQ(r.engine->log.portrait.size(), 4u);
}

// A rate of zero must not lead to a division by zero. At one frame per second, the 2.5 s of this
// run hold the frames at 0, 1 and 2 s.
TEST(PipelinePacing, FpsZeroCountsAsOne)
{
    Running r;
    r.engine->limit = 2500ms;
    r.start(settings(0));
    r.run_until_limit();
    stop_pipeline(r.handle);
    std::lock_guard lock(r.engine->log.mutex);
    ASSERT_EQ(r.engine->log.video.size(), 3u);
    EXPECT_EQ(r.engine->log.video[0].duration, 10'000'000);
    EXPECT_EQ(r.engine->log.video[1].at, 1s);
}

// Separates drawing from encoding: a still picture is drawn once and encoded at each tick, so
// viewers go on receiving frames. Each hook changes one input, and the two counts show which
// canvas was drawn again.
TEST(PipelineStillPicture, OnlyNewInputsAreDrawnAndEveryTickIsEncoded)
{
    Running r;
    auto portrait = settings().primary_profile;
    portrait.width = 36;
    portrait.height = 64;
    auto s = settings();
    s.secondary = {out("v")};
    s.secondary_profile = portrait;
    // Each change is seen by the frame after the one named here.
    r.engine->on_video_frame = [&](size_t frame) {
        // Only the counter changes and no pixels are supplied, so the counter alone marks the
        // input as new.
        if (frame == 10)
            r.camera->with([](vl::platform::FrameSlot& slot) { ++slot.frame_counter; });
        if (frame == 15) // a new portrait encoder, whose picture is still empty
            send_start_streaming(r.handle, {out("a")}, {out("v")}, portrait, 2500, false);
        // A different name is enough to make the scene differ, even though the sources are the
        // same.
        if (frame == 20) {
            auto scene = camera_scene();
            scene.name = "Otra";
            r.handle.set_scene(scene);
        }
        if (frame == 25)
            r.capture->with([](vl::platform::CaptureFrameSlot& slot) { ++slot.frame_counter; });
    };
    r.start(s);
    r.run_until_limit();
    stop_pipeline(r.handle);
    EXPECT_EQ(r.engine->composed, 4);           // frames 0, 11, 21 and 26
    EXPECT_EQ(r.engine->composed_portrait, 5); // and frame 16 for the new encoder
    std::lock_guard lock(r.engine->log.mutex);
    const auto& video = r.engine->log.video;
    ASSERT_EQ(video.size(), 31u);
    EXPECT_EQ(r.engine->log.portrait.size(), 31u);
    // Integer conversion from grey to video-range luma. The greys 10, 20, 30 and 40 give 25, 33,
    // 42 and 50, so the first pixel tells which drawing a frame shows.
    auto luma_of_grey = [](int v) { return static_cast<uint8_t>(((220 * v + 128) >> 8) + 16); };
    for (size_t k = 0; k < video.size(); ++k) {
        // Frame 16 has no step here, because the new portrait encoder must not make the main
        // canvas draw again.
        const int drawing = k <= 10 ? 1 : k <= 20 ? 2 : k <= 25 ? 3 : 4;
        EXPECT_EQ(video[k].luma, luma_of_grey(10 * drawing)) << "frame " << k;
        if (k > 0) {
            EXPECT_GT(video[k].pts, video[k - 1].pts) << "frame " << k;
        }
    }
}

// The fast path needs a single visible display source that covers the canvas and a frame of
// exactly the canvas's size. Each case below breaks one of these conditions or shows what is
// tolerated.
TEST(PipelineFastPath, Predicate)
{
    vl::platform::CaptureFrameSlot frame;
    frame.width = 64;
    frame.height = 36;
    frame.frame = vl::platform::make_frame_buffer(std::vector<uint8_t>(64 * 36 * 4));
    auto display = [](float x, float w) {
        vl::core::SourceItem item;
        item.kind = vl::core::SourceKind::DisplayCapture;
        item.x = x;
        item.w = w;
        return item;
    };
    // An offset of 0.0005 still counts as covering the canvas, while 0.002 further down doesn't.
    vl::core::Scene single {"s", "", "", {display(0.0005f, 0.9995f)}};
    EXPECT_TRUE(vl::media::takes_fast_path(single, &frame, 64, 36));
    EXPECT_FALSE(vl::media::takes_fast_path(single, nullptr, 64, 36));
    // The shape is the same but the frame would need scaling.
    EXPECT_FALSE(vl::media::takes_fast_path(single, &frame, 128, 72));
    vl::core::Scene moved {"s", "", "", {display(0.002f, 0.998f)}};
    EXPECT_FALSE(vl::media::takes_fast_path(moved, &frame, 64, 36));
    // Comparisons with NaN are false, so a check written as "refuse when too far off" would let it
    // through.
    vl::core::Scene nan {"s", "", "", {display(NAN, 1.0f)}};
    EXPECT_FALSE(vl::media::takes_fast_path(nan, &frame, 64, 36));
    vl::core::Scene two = single;
    two.sources.push_back(vl::core::SourceItem {});
    two.sources.back().kind = vl::core::SourceKind::TextOverlay;
    EXPECT_FALSE(vl::media::takes_fast_path(two, &frame, 64, 36));
    // A hidden source has no effect on the picture, so it must not cost the fast path.
    two.sources.back().visible = false;
    EXPECT_TRUE(vl::media::takes_fast_path(two, &frame, 64, 36));
    auto short_frame = frame;
    // One byte short of 64 x 36 x 4 = 9216: the declared size alone isn't enough, the buffer has
    // to hold it.
    short_frame.frame = vl::platform::make_frame_buffer(std::vector<uint8_t>(64 * 36 * 4 - 1));
    EXPECT_FALSE(vl::media::takes_fast_path(single, &short_frame, 64, 36));
}

// The second argument of abr_check is the running total of drops, and what counts is how much it
// has grown since the last check. Three new drops bring the bitrate down, two don't.
TEST(PipelineBitrate, StepsDownAndBackUp)
{
    vl::media::BitrateState state;
    state.set_from(2500);
    EXPECT_EQ(state.floor, 1500u);
    std::vector<uint32_t> applied;
    auto apply = [&](uint32_t kbps) {
        applied.push_back(kbps);
        return true;
    };
    uint64_t dropped = 0;
    for (int i = 0; i < 4; ++i)
        vl::media::abr_check(state, dropped += 3, apply);
    // Each step keeps 80 percent: 2500, 2000, 1600. The next would be 1280 and is raised to the
    // floor of 1500, and the fourth check is already there, so nothing is applied.
    EXPECT_EQ(applied, (std::vector<uint32_t> {2000, 1600, 1500}));
    applied.clear();
    for (int i = 0; i < 36; ++i)
        vl::media::abr_check(state, dropped += 2, apply); // two drops are no congestion
    // Each rise is 12 percent, rounded down: 1500 gives 1680, then 1881, 2106 and 2358. The next
    // would be 2640 and stops at the target. One rise takes several checks, hence the 36 rounds.
    EXPECT_EQ(applied, (std::vector<uint32_t> {1680, 1881, 2106, 2358, 2500}));
    EXPECT_EQ(state.current, 2500u);

    vl::media::BitrateState low;
    low.set_from(800);
    EXPECT_EQ(low.target, 1000u);
    EXPECT_EQ(low.floor, 1000u);
    vl::media::BitrateState refused;
    refused.set_from(6000);
    // When the encoder refuses the new value, the state must keep the old one, or it would no
    // longer match what is really sent.
    vl::media::abr_check(refused, 10, [](uint32_t) { return false; });
    EXPECT_EQ(refused.current, 6000u);
    EXPECT_EQ(refused.stable_checks, 0u);
}

// Goes through a whole session: record, replace the recording, go live, leave the stream, stop
// recording. The states are read along the way, and the order of the file events is checked at the
// end from the log.
TEST(PipelineCommands, RecordingAndStreamingSequences)
{
    Running r;
    // The clock waits at 200 ms until the commands are in, so the second file gets frames.
    r.engine->limit = 200ms;
    auto s = settings();
    s.primary.clear();
    s.recording_path = "/tmp/uno.mp4";
    r.start(s);
    EXPECT_EQ(pipeline_status(r.handle).state.kind, Kind::Running);
    EXPECT_TRUE(pipeline_status(r.handle).recording);
    // Recording twice: the first file is closed without a result.
    for (int i = 0; i < 2000; ++i) {
        {
            // The first frame has to be through before the second recording starts. It was the
            // keyframe with the parameter sets, which the new file must then receive from what the
            // pipeline kept.
            std::lock_guard lock(r.engine->log.mutex);
            if (!r.engine->log.video.empty())
                break;
        }
        std::this_thread::sleep_for(1ms);
    }
    send_start_recording(r.handle, "/tmp/dos.mp4");
    send_start_streaming(r.handle, {out("a")}, {out("v")}, std::nullopt, 3000, false);
    for (int i = 0; i < 2000 && !pipeline_status(r.handle).streaming; ++i)
        std::this_thread::sleep_for(1ms);
    auto st = pipeline_status(r.handle);
    EXPECT_TRUE(st.streaming);
    EXPECT_FALSE(st.secondary_active); // portrait outputs without a profile never start
    EXPECT_EQ(st.recording_path, std::optional<std::string>("/tmp/dos.mp4"));
    auto frames = [&] {
        std::lock_guard lock(r.engine->log.mutex);
        return r.engine->log.video.size();
    };
    // The count is taken while the clock is held. Once the hold moves to 10 s, two more frames are
    // awaited, so the second file isn't empty when it is closed.
    const size_t frames_so_far = frames();
    r.engine->clock.hold_at(10s);
    ASSERT_TRUE(vl::test::eventually([&] { return frames() > frames_so_far + 1; }));
    // With the stream gone, the recording alone keeps the pipeline in Running. Stopping that as
    // well leaves it without work, and it ends by itself.
    send_stop_streaming(r.handle);
    ASSERT_TRUE(r.wait_state(Kind::Running));
    send_stop_recording(r.handle);
    ASSERT_TRUE(r.wait_state(Kind::Stopped)); // nothing left to do
    auto result = take_recording_result(r.handle);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, "/tmp/dos.mp4");
    EXPECT_GT(result->file_size, 0u);
    // A result is handed over once; a second call finds nothing.
    EXPECT_FALSE(take_recording_result(r.handle));
    stop_pipeline(r.handle);
    std::lock_guard lock(r.engine->log.mutex);
    auto& e = r.engine->log.events;
    // Gives the size of the list for an event that never happened. A missing "create" would then
    // satisfy the first comparison, which is why its presence is checked separately.
    auto at = [&](const std::string& what) { return std::find(e.begin(), e.end(), what) - e.begin(); };
    EXPECT_LT(at("finish /tmp/uno.mp4"), at("create /tmp/dos.mp4"));
    EXPECT_LT(at("create /tmp/dos.mp4"), long(e.size()));
    EXPECT_EQ(std::count(e.begin(), e.end(), "start set 1"), 1);
    // The second file got the parameter sets of the first keyframe.
    EXPECT_LT(at("config /tmp/dos.mp4"), long(e.size()));
}

// A recording that can't be created is no failure of the pipeline: with no outputs either, it ends
// as Stopped and not as Failed.
TEST(PipelineCommands, FailedRecordingWithoutOutputsEndsStopped)
{
    Running r;
    auto s = settings();
    s.primary.clear();
    s.recording_path = "/tmp/a.mp4";
    r.start(s);
    send_stop_recording(r.handle);
    send_start_recording(r.handle, "/imposible/b.mp4");
    ASSERT_TRUE(r.wait_state(Kind::Stopped));
    EXPECT_FALSE(pipeline_status(r.handle).recording);
}

TEST(PipelineCommands, FailuresItSurvivesShowInTheStatusUntilTheNextStart)
{
    Running r;
    r.engine->limit = 10s;
    r.engine->fail_portrait = true;
    r.start(settings());
    // Commands are carried out on the pipeline's thread, so each effect has to be awaited before
    // the exact values are compared.
    auto status_where = [&](auto predicate) {
        return vl::test::eventually([&] { return predicate(pipeline_status(r.handle)); });
    };
    send_start_recording(r.handle, "/imposible/b.mp4");
    ASSERT_TRUE(status_where([](const auto& st) { return st.recording_error.has_value(); }));
    EXPECT_EQ(pipeline_status(r.handle).recording_error, std::optional<std::string>("No se pudo crear el archivo MP4"));
    EXPECT_FALSE(pipeline_status(r.handle).recording);
    // A recording that starts well must clear the error left by the one before.
    send_start_recording(r.handle, "/tmp/bien.mp4");
    ASSERT_TRUE(status_where([](const auto& st) { return st.recording; }));
    EXPECT_FALSE(pipeline_status(r.handle).recording_error);

    auto portrait = settings().primary_profile;
    portrait.width = 36;
    portrait.height = 64;
    send_start_streaming(r.handle, {out("a")}, {out("v")}, portrait, 2500, false);
    ASSERT_TRUE(status_where([](const auto& st) { return st.portrait_error.has_value(); }));
    EXPECT_EQ(pipeline_status(r.handle).portrait_error, std::optional<std::string>("sin encoder vertical"));
    EXPECT_FALSE(pipeline_status(r.handle).secondary_active);
    EXPECT_TRUE(pipeline_status(r.handle).streaming); // the main canvas goes live without it
    // The same command is sent again with the encoder now available, which must bring up the
    // portrait canvas and clear its error.
    r.engine->fail_portrait = false;
    send_start_streaming(r.handle, {out("a")}, {out("v")}, portrait, 2500, false);
    ASSERT_TRUE(status_where([](const auto& st) { return st.secondary_active; }));
    EXPECT_FALSE(pipeline_status(r.handle).portrait_error);
    stop_pipeline(r.handle);
}

TEST(PipelineCommands, RecordingOfAFailedPipelineIsStillReported)
{
    Running r;
    r.engine->limit = 10s;
    // Frame 20 fails in the encoder and never reaches the recorder, so frames 0 to 19 make up the
    // file.
    r.engine->fail_main_encode_at = 20;
    auto s = settings();
    s.recording_path = "/tmp/tres.mp4";
    r.start(s);
    ASSERT_TRUE(r.wait_state(Kind::Failed));
    EXPECT_EQ(pipeline_status(r.handle).state.error, "Fallo el encoder H.264");
    // Taken as soon as Failed shows and without stop_pipeline, so the result must be in place
    // before that state is published.
    auto result = take_recording_result(r.handle);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->path, "/tmp/tres.mp4");
    EXPECT_EQ(result->file_size, 2000u); // 20 frames of 100 bytes
    std::lock_guard lock(r.engine->log.mutex);
    EXPECT_EQ(std::count(r.engine->log.events.begin(), r.engine->log.events.end(), "stop set"), 1);
}

// Covers both ends of a start: a pipeline without outputs or recording, and one whose encoder
// can't be made.
TEST(PipelineHandle, NothingToDoEndsStoppedAndStartErrorsFail)
{
    Running idle;
    auto s = settings();
    s.primary.clear();
    // With the thread held before its first encoder, the status read next is the one that
    // start_pipeline set itself.
    idle.engine->hold_start = true;
    idle.start(s);
    auto initial = pipeline_status(idle.handle);
    EXPECT_EQ(initial.state.kind, Kind::Running);
    EXPECT_FALSE(initial.streaming);
    EXPECT_FALSE(initial.recording);
    idle.engine->hold_start = false;
    ASSERT_TRUE(idle.wait_state(Kind::Stopped));
    // The second call must return without harm, since an owner may stop a pipeline that has
    // already ended.
    stop_pipeline(idle.handle);
    stop_pipeline(idle.handle);
    send_stop_streaming(idle.handle); // dropped: the thread has ended

    Running broken;
    broken.engine->fail_video = true;
    broken.engine->hold_start = true;
    broken.start(settings());
    // Outputs were requested, so the first status is Connecting, where the idle pipeline above
    // showed Running.
    EXPECT_EQ(pipeline_status(broken.handle).state.kind, Kind::Connecting);
    EXPECT_TRUE(pipeline_status(broken.handle).streaming);
    broken.engine->hold_start = false;
    ASSERT_TRUE(broken.wait_state(Kind::Failed));
    auto st = pipeline_status(broken.handle);
    EXPECT_EQ(st.state.error, "No se encontro encoder H.264");
    EXPECT_FALSE(st.streaming);
    // A failed start must also leave the audio bus inactive, not only report the error.
    EXPECT_FALSE(broken.bus->active());
}

// The return value tells whether the scene was replaced. Sending an equal scene again must report
// false, also straight after the change that introduced it.
TEST(PipelineHandle, SceneReplacedOnlyWhenItDiffers)
{
    Running r;
    r.engine->limit = 0ns;
    r.start(settings());
    auto scene = camera_scene();
    EXPECT_FALSE(r.handle.set_scene(scene));
    scene.name = "Otra";
    EXPECT_TRUE(r.handle.set_scene(scene));
    EXPECT_FALSE(r.handle.set_scene(scene));
    scene.sources[0].x = NAN;
    EXPECT_TRUE(r.handle.set_scene(scene));
    EXPECT_TRUE(r.handle.set_scene(scene)); // a NaN equals nothing
    stop_pipeline(r.handle);
}

TEST(PipelineStatusPublication, LiveOutputsAndFps)
{
    Running r;
    r.engine->limit = 2s;
    r.start(settings());
    r.run_until_limit();
    ASSERT_TRUE(r.wait_state(Kind::Running));
    auto st = pipeline_status(r.handle);
    ASSERT_EQ(st.destinations.size(), 1u);
    EXPECT_EQ(st.destinations[0].id, "a");
    EXPECT_EQ(st.video_kbps, 2500u);
    EXPECT_FALSE(st.abr_reduced);
    // The rate is measured over the run, so it is compared with a margin rather than exactly.
    EXPECT_NEAR(st.output_fps, 30.0f, 2.5f);
    EXPECT_EQ(st.encoder_name, "H.264 de prueba");
    stop_pipeline(r.handle);
    EXPECT_EQ(pipeline_status(r.handle).state.kind, Kind::Stopped);
}

// ---- recording onto a disk that fills up: the real recorder on real H.264 and AAC ----

// The fake engine replaying the clip's access units (and AAC frames) in order, timed by the
// pipeline, into the real recorder; the video units sent are counted.
class ClipEngine final : public vl::test::FakePipelineEngine {
public:
    class Video final : public vl::media::H264Session {
    public:
        explicit Video(const vl::test::H264Clip& clip) : clip_(clip) {}
        vl::Result<std::vector<vl::media::EncodedPacket>> encode(std::span<const uint8_t>, int64_t pts, int64_t) override
        {
            // Starts the clip again when it runs out, so the pipeline can run for longer than the
            // clip lasts.
            const auto& unit = clip_.units[next_++ % clip_.units.size()];
            return std::vector<vl::media::EncodedPacket> {{unit.data, static_cast<uint32_t>(pts / 10000), unit.keyframe}};
        }
        bool set_bitrate(uint32_t) override { return true; }
        // Accepts the request without acting on it: keyframes come only where the clip has them,
        // which fixes the length of the fragments.
        bool force_keyframe() override { return true; }

    private:
        const vl::test::H264Clip& clip_;
        size_t next_ = 0;
    };
    class Audio final : public vl::media::AudioEncoder {
    public:
        explicit Audio(const vl::test::AacClip& clip) : clip_(clip) {}
        vl::Result<std::vector<vl::media::AacPacket>> encode(std::span<const int16_t>, int64_t pts, int64_t) override
        {
            const auto& frame = clip_.frames[next_++ % clip_.frames.size()];
            return std::vector<vl::media::AacPacket> {{frame.data, static_cast<uint32_t>(pts / 10000)}};
        }

    private:
        const vl::test::AacClip& clip_;
        size_t next_ = 0;
    };
    class CountingSet final : public vl::core::OutputSet {
    public:
        explicit CountingSet(std::atomic<size_t>& sent) : sent_(sent) {}
        void send_video(uint32_t, bool, vl::core::SharedBytes) override { ++sent_; }
        void send_audio(uint32_t, vl::core::SharedBytes) override {}
        std::vector<vl::core::DestinationStatus> statuses() const override { return {}; }
        void stop() override {}

    private:
        // Belongs to the engine and not to the set, so the count can still be read after the
        // pipeline has stopped.
        std::atomic<size_t>& sent_;
    };

    ClipEngine(const vl::test::H264Clip& video, const vl::test::AacClip& audio) : video_(video), audio_(audio) {}
    vl::Result<vl::media::H264Encoder> create_video_encoder(uint32_t w, uint32_t h, uint32_t, uint32_t,
                                                            std::optional<vl::platform::GpuVendor>, bool) override
    {
        return vl::media::H264Encoder {"H.264 de prueba", std::make_unique<Video>(video_), w, h, false};
    }
    vl::Result<std::unique_ptr<vl::media::AudioEncoder>> create_audio_encoder(uint32_t, uint16_t, uint32_t) override
    {
        return std::make_unique<Audio>(audio_);
    }
    vl::Result<std::unique_ptr<vl::core::Recorder>> create_recorder(const std::filesystem::path& path, uint32_t w,
                                                                     uint32_t h, uint32_t fps) override
    {
        // The sample rate and channels are fixed at 48000 and 2, the same as in settings(), which
        // supplies the pipeline's profile.
        auto recorder = VL_TRY(vl::core::Mp4Recorder::create(path, w, h, fps, 48000, 2));
        return std::make_unique<vl::core::Mp4Recorder>(std::move(recorder));
    }
    std::unique_ptr<vl::core::OutputSet> start_outputs(std::vector<vl::core::OutputTarget>, const vl::Clock&) override
    {
        return std::make_unique<CountingSet>(sent_video);
    }

    std::atomic<size_t> sent_video {0};
    vl::test::ManualClock clock;

private:
    const vl::test::H264Clip& video_;
    const vl::test::AacClip& audio_;
};

// Puts the write-related part of the status into one line, because the child process can only hand
// text back to the test.
std::string write_status(const vl::media::PipelineStatus& s)
{
    return fmt::format("lost={} ms={} failing={} error={}", s.recording_lost_fragments, s.recording_lost_ms,
                       s.recording_write_failing, s.recording_write_error.value_or("-"));
}

TEST(PipelineRecordingWrites, AFullDiskLosesFragmentsCountedWhileLiveGoesOn)
{
    const auto& video = vl::test::h264_clip();
    const auto& audio = vl::test::aac_clip();
    ASSERT_FALSE(video.units.empty());
    ASSERT_FALSE(audio.frames.empty());
    ASSERT_EQ(video.spec.gop, 30u); // one fragment per second at 30 fps
    vl::test::TempDir dir;
    const auto file = dir / "rec.mp4";

    size_t sent = 0;
    // The file-size limit applies to a whole process, so the run takes place in a child and the
    // other tests keep theirs. The child returns its findings as one string, which is compared
    // after it has ended.
    std::string report = vl::test::in_child([&]() -> std::string {
        // By default this signal ends the process. Ignored, it lets the write return an error
        // instead, which is the case to be tested.
        signal(SIGXFSZ, SIG_IGN);
        auto log = vl::logger("vintralume_platform_win::streamer");
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        log->sinks().push_back(sink);

        auto engine = std::make_shared<ClipEngine>(video, audio);
        auto s = settings();
        s.primary_profile.width = video.spec.width;
        s.primary_profile.height = video.spec.height;
        s.recording_path = file;
        // Each step: the loop runs until it idles at `until`.
        auto run_to = [&](std::chrono::nanoseconds until) {
            // The count is read before the hold is moved. The step ends only after three further
            // held waits as well as the arrival of the clock, so the work due at that instant has
            // been done.
            const uint64_t waits = engine->clock.held_waits();
            engine->clock.hold_at(until);
            while (engine->clock.elapsed() < until || engine->clock.held_waits() <= waits + 2)
                std::this_thread::sleep_for(1ms);
        };
        engine->clock.hold_at(0ns);
        auto handle = vl::media::start_pipeline(s, std::make_shared<vl::Guarded<vl::platform::CaptureFrameSlot>>(),
                                                std::make_shared<vl::Guarded<vl::platform::FrameSlot>>(),
                                                vl::platform::new_audio_bus(), camera_scene(), engine, engine->clock);
        std::string result;
        // The first second is written; then the disk is full for the next two.
        run_to(1500ms);
        result += write_status(pipeline_status(handle)) + "|";
        // One byte more than the file has now, so the next fragment can be written in part before
        // the error comes. The checks on the finished file show that no such remainder stays in
        // it. Only the soft limit is lowered, so it can be raised again later.
        rlimit limit {std::filesystem::file_size(file) + 1, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return "setrlimit failed";
        // A fragment is written when the next keyframe arrives. The ones completed at 2 s and 3 s
        // fall within the limit's time, which gives two lost fragments and 2000 ms.
        run_to(3500ms);
        result += write_status(pipeline_status(handle)) + "|";
        // Room again: the next fragment is written and the loss stays counted.
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        run_to(4500ms);
        result += write_status(pipeline_status(handle)) + "|";
        stop_pipeline(handle);
        // The result is read after the stop, because closing the file still writes the last,
        // shorter fragment.
        auto saved = take_recording_result(handle);
        result += saved ? fmt::format("saved lost={} ms={} size={}|", saved->lost_fragments, saved->lost_ms,
                                      saved->file_size)
                        : std::string("no result|");
        // The logger may be used by others in this process, so the added sink is taken off before
        // its lines are counted.
        log->sinks().pop_back();
        int warnings = 0;
        for (const auto& line : sink->last_formatted())
            warnings += line.find("[warning]") != std::string::npos;
        result += fmt::format("warnings={}|sent={}", warnings, engine->sent_video.load());
        return result;
    });

    const auto sent_at = report.rfind("sent=");
    ASSERT_NE(sent_at, std::string::npos) << report;
    // The count is read back out of the report so that it can stand in the expected text; its real
    // value is checked on its own afterwards.
    sent = std::stoul(report.substr(sent_at + 5));
    // 27 is EFBIG on Linux, the error of a write past the file-size limit.
    const std::string error = "write fallo: File too large (os error 27)";
    const std::string rec = vl::test::read_file(file);
    EXPECT_EQ(report, fmt::format("lost=0 ms=0 failing=false error=-|"
                                  "lost=2 ms=2000 failing=true error={0}|"
                                  "lost=2 ms=2000 failing=false error={0}|"
                                  "saved lost=2 ms=2000 size={1}|warnings=2|sent={2}",
                                  error, rec.size(), sent));
    // Every frame went to the live outputs: 4.5 s at 30 fps, the frame due at 4.5 s included.
    EXPECT_EQ(sent, 136u);
    // The file ends on a whole fragment and decodes; the two lost seconds are missing from it.
    EXPECT_EQ(vl::test::mp4::whole_prefix(rec), rec.size());
    // What remains is the second from 0 to 1, the one from 3 to 4 and the last half second: 30 +
    // 30 + 16 frames.
    EXPECT_EQ(vl::test::mp4::fragments(rec).size(), 3u);
    EXPECT_TRUE(vl::test::decode_file(file).clean()) << vl::test::decode_file(file).errors;
    // Two lost fragments of 30 frames each make the 60 that are missing: 136 sent, 76 in the file.
    EXPECT_EQ(vl::test::probe_streams(file)["video.nb_read_frames"], std::to_string(sent - 60));
}

} // namespace
