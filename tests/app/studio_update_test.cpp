/*
 * Drives the studio one frame at a time through update, with a fake UI that records its calls and
 * a clock moved by hand. Each test sets fields on the app, runs a frame and reads back what
 * changed: textures, workers, pipeline, notice or mixer. Pipelines and camera or capture workers
 * run on their own, so tests that depend on their progress poll with eventually before they judge.
 * A pipeline that has ended is dropped by the next update unless the app is live or recording,
 * which is why several tests set one of those states although they are about something else.
 */
#include "app/studio_app.hpp"
#include "app/studio_update.hpp"
#include "fake_frame_ui.hpp"
#include "fake_pipeline.hpp"
#include "studio_fixture.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using test::FakeFrameUi;
using Calls = std::vector<std::string>;

TEST(StudioUpdate, LaysOutThePanelsInOrderThenTheOpenWindows)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    FakeFrameUi ui;
    app->update(ui);
    EXPECT_EQ(ui.calls, (Calls {"top", "bottom", "side", "central"}));

    app->destination_form.open = true;
    app->cms_connect.open = true;
    // The fake keeps adding to calls, so it is emptied to compare a single frame.
    ui.calls.clear();
    app->update(ui);
    EXPECT_EQ(ui.calls, (Calls {"top", "bottom", "side", "central", "destination_editor", "cms_connect"}));

    // Their own close buttons clear the open flags (and the sign-in's request).
    app->cms_connect.connecting = true;
    // The fake reports both close buttons as pressed during the next frame.
    ui.close_destination_editor = ui.close_cms_connect = true;
    app->update(ui);
    EXPECT_FALSE(app->destination_form.open);
    EXPECT_FALSE(app->cms_connect.open);
    EXPECT_FALSE(app->cms_connect.connecting);
}

TEST(StudioUpdate, CloseRequestShutsThePipelineDownAndEndsTheFrame)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    // A pipeline and a recording are both present, so the checks below can see each of them
    // cleared.
    app->pipeline = test::start_fake_pipeline(*app, std::make_shared<test::FakePipelineEngine>());
    app->recording_started_at = fixture.clock.now();
    app->updater.close_requested = true;
    FakeFrameUi ui;
    // An empty result means no further repaint is asked for.
    EXPECT_EQ(app->update(ui), std::nullopt);
    EXPECT_EQ(ui.calls, (Calls {"close"}));
    EXPECT_FALSE(app->pipeline);
    EXPECT_FALSE(app->recording());
    EXPECT_TRUE(fixture.exclusion_calls.empty()); // nothing after the close step ran
}

TEST(StudioUpdate, RepaintDelayAndPreviewPause)
{
    struct Case {
        std::optional<bool> minimised, focused;
        bool live_or_recording, pipeline;
        std::chrono::milliseconds delay;
        bool paused;
    };
    // Minimised, or unfocused while live or recording, gives 250 ms and paused previews. Otherwise
    // a pipeline gives 33 ms and its absence 16 ms. So {false, false, true, true} yields 250 ms,
    // and the same window with nothing live or recording yields 33 ms.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false, 16ms, false}, // nothing reported: shown and focused
        {false, true, false, true, 33ms, false},
        {true, true, false, false, 250ms, true},                 // minimised
        {true, std::nullopt, true, true, 250ms, true},
        {false, false, false, false, 16ms, false},               // unfocused, idle: normal pace
        {false, false, false, true, 33ms, false},
        {false, false, true, true, 250ms, true},                 // unfocused while live or recording
        {false, true, true, true, 33ms, false},
    };
    for (const Case& c : cases) {
        const WindowState window {c.minimised, c.focused};
        EXPECT_EQ(repaint_delay(window, c.live_or_recording, c.pipeline), c.delay);
        EXPECT_EQ(previews_paused(window, c.live_or_recording), c.paused);
    }
}

TEST(StudioUpdate, ScreenPreviewIsThrottledAndUpdatedInPlace)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    FakeFrameUi ui;
    test::publish_screen_frame(*app, 1, 640, 360);

    app->update(ui); // nothing has passed since construction
    EXPECT_FALSE(app->screen_preview_texture);

    // Exactly one interval: reaching 33 ms is enough, it need not be exceeded.
    fixture.clock.advance(33ms);
    app->update(ui);
    ASSERT_TRUE(app->screen_preview_texture);
    EXPECT_EQ(app->last_screen_frame, 1u);
    EXPECT_EQ(app->screen_frame_size, std::make_pair(1280u, 720u));
    EXPECT_EQ(app->last_screen_preview_at, fixture.clock.now());

    // No newer frame: nothing changes, and the time is not reset, so the next frame asks again.
    fixture.clock.advance(40ms);
    ui.calls.clear();
    app->update(ui);
    test::publish_screen_frame(*app, 2, 640, 360);
    app->update(ui);
    EXPECT_EQ(app->last_screen_frame, 2u);
    // The first upload created the texture and this one went into it; the single live texture
    // confirms that no second one was made.
    EXPECT_NE(std::find(ui.calls.begin(), ui.calls.end(), "update 1"), ui.calls.end());
    EXPECT_EQ(ui.live_textures, 1);

    // While a pipeline exists the interval is 66 ms.
    app->pipeline = test::start_fake_pipeline(*app, std::make_shared<test::FakePipelineEngine>());
    // Without a recording the idle pipeline would be dropped by update once it ended, and the
    // interval would fall back to 33 ms.
    app->recording_started_at = fixture.clock.now();
    test::publish_screen_frame(*app, 3, 640, 360);
    // Frame 2 was taken at the current time, so 40 ms is short of 66 and the later 26 ms reach it
    // exactly.
    fixture.clock.advance(40ms);
    app->update(ui);
    EXPECT_EQ(app->last_screen_frame, 2u);
    fixture.clock.advance(26ms);
    app->update(ui);
    EXPECT_EQ(app->last_screen_frame, 3u);

    // Minimised: frozen.
    test::publish_screen_frame(*app, 4, 640, 360);
    // Far beyond either interval, so only the pause can hold frame 4 back.
    fixture.clock.advance(2s);
    ui.window.minimised = true;
    EXPECT_EQ(app->update(ui), 250ms);
    EXPECT_EQ(app->last_screen_frame, 3u);
}

// The arguments are now, the last time and the interval.
TEST(StudioUpdate, PreviewDueRules)
{
    const auto t = std::chrono::steady_clock::time_point(100s);
    EXPECT_FALSE(preview_due(t, t, 33ms));
    EXPECT_TRUE(preview_due(t + 33ms, t, 33ms));
    EXPECT_FALSE(preview_due(t + 40ms, t, 66ms));
    EXPECT_FALSE(preview_due(t, t + 5s, 33ms)); // a later last time counts as nothing passed
}

TEST(StudioUpdate, CaptureTargetSwitchStartsANewWorker)
{
    test::StudioFixture fixture;
    fixture.inventory.monitors.resize(2);
    auto app = fixture.make_app();
    FakeFrameUi ui;
    // A made-up value that shows whether a switch resets the count, which belongs to the old
    // worker's frames.
    app->last_screen_frame = 7;
    // Held only to compare addresses; the app owns the worker and may destroy it in update.
    const platform::CaptureHandle* first = app->capture.get();

    app->capture_target = platform::DisplayTarget {0}; // the display already captured
    app->update(ui);
    EXPECT_EQ(app->capture.get(), first);

    app->capture_target = platform::WindowTarget {"Editor", 42};
    app->update(ui);
    EXPECT_EQ(app->capture->target(), app->capture_target);
    EXPECT_EQ(app->last_screen_frame, 0u);

    // The same window with a new title is a new target.
    const platform::CaptureHandle* window_capture = app->capture.get();
    app->capture_target = platform::WindowTarget {"Editor - nuevo", 42};
    app->update(ui);
    EXPECT_NE(app->capture.get(), window_capture);
    EXPECT_EQ(app->capture->target(), app->capture_target);
}

TEST(StudioUpdate, CaptureExclusionIsRetriedUntilItSucceeds)
{
    test::StudioFixture fixture;
    fixture.exclusion_succeeds = false;
    auto app = fixture.make_app();
    FakeFrameUi ui;
    app->update(ui);
    app->update(ui);
    EXPECT_EQ(fixture.exclusion_calls, (std::vector<bool> {true, true}));
    // A failure leaves the applied value empty, so it still differs from the wanted one and the
    // next frame tries again.
    EXPECT_EQ(app->capture_exclusion_applied, std::nullopt);
    fixture.exclusion_succeeds = true;
    app->update(ui);
    app->update(ui);
    // Two failures and one success make three calls; the fourth update finds the wanted value
    // already applied and makes none.
    EXPECT_EQ(fixture.exclusion_calls.size(), 3u);
    EXPECT_EQ(app->capture_exclusion_applied, true);
    // The wish now differs from the applied true, which sets off another call.
    app->exclude_from_capture = false;
    app->update(ui);
    EXPECT_EQ(app->capture_exclusion_applied, false);
}

TEST(StudioUpdate, CameraTextureGoesWhenTheCameraIsNoLongerNeededOrChanges)
{
    test::StudioFixture fixture;
    fixture.inventory.cameras = {{"a", 0}, {"b", 1}};
    auto app = fixture.make_app();
    FakeFrameUi ui;
    // The starting settings must need the camera, or the first update would drop the texture and
    // the index change would prove nothing.
    ASSERT_TRUE(camera_needed(app->config));
    // This handle was not created by the fake, so its count of live textures is set by hand to
    // match.
    app->camera_preview_texture = TextureHandle {99, 1, 1};
    ui.live_textures = 1;
    app->last_camera_frame = 5;

    app->update(ui); // needed, same index: kept
    EXPECT_TRUE(app->camera_preview_texture);

    // A new index drops the old camera's picture and its frame number together, so nothing of
    // camera 0 is shown for camera 1.
    app->config.output.selected_camera_index = 1;
    app->update(ui);
    EXPECT_FALSE(app->camera_preview_texture);
    EXPECT_EQ(app->last_camera_frame, 0u);
    EXPECT_EQ(app->camera->index(), 1u);

    app->camera_preview_texture = TextureHandle {100, 1, 1};
    app->config.active_scene_index = 99; // outside the list: not needed
    app->update(ui);
    EXPECT_FALSE(app->camera_preview_texture);
}

TEST(StudioUpdate, PipelineEndsWhenFailedOrStoppedWhileIdle)
{
    // How the pipeline stands when update looks at it: failed, finished without an error, or still
    // working.
    enum class Run { Fails, Ended, Runs };
    struct Case {
        Run run;
        bool live, recording;
        bool shut_down;
        std::optional<std::string> notice;
    };
    // A failure shuts the pipeline down whatever else is going on, while a plain end does so only
    // when nothing is live or recording. The notice is the engine's own message behind the "Error
    // RTMP: " prefix.
    const Case cases[] = {
        {Run::Fails, true, true, true, "Error RTMP: No se encontro encoder H.264"},
        {Run::Fails, false, true, true, "Error RTMP: No se encontro encoder H.264"},
        {Run::Ended, false, false, true, std::nullopt},
        {Run::Ended, true, false, false, std::nullopt}, // stays until the user stops live
        {Run::Runs, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        test::StudioFixture fixture;
        auto app = fixture.make_app();
        FakeFrameUi ui;
        auto engine = std::make_shared<test::FakePipelineEngine>();
        if (c.run == Run::Fails)
            engine->fail_with = "No se encontro encoder H.264";
        // A pipeline with neither outputs nor a recording ends by itself at once; the one that
        // runs records (the fake recorder writes nothing).
        app->pipeline = test::start_fake_pipeline(*app, engine,
                                                  c.run == Run::Runs ? std::optional<std::filesystem::path>("/v/a.mp4")
                                                                     : std::nullopt);
        if (c.run == Run::Fails) {
            // The failure is reported by the pipeline's own thread; an update before that would
            // still see it working.
            ASSERT_TRUE(test::eventually([&] { return app->pipeline->status().state.kind == media::PipelineState::Kind::Failed; }));
        }
        if (c.run == Run::Ended)
            app->pipeline->stop();
        if (c.live) {
            app->live_clock.state = LiveState::Live;
            app->live_clock.started_at = fixture.clock.now();
            // Not zero, so that the reset checked below can be seen.
            app->live_clock.accumulated = 5s;
        }
        if (c.recording)
            app->recording_started_at = fixture.clock.now();
        // Left from an earlier recording; a failure notice must replace the text and keep this
        // path.
        app->notice.saved_recording_path = "/videos/anterior.mp4";
        app->update(ui);
        EXPECT_EQ(!app->pipeline.has_value(), c.shut_down) << static_cast<int>(c.run);
        EXPECT_EQ(app->notice.text, c.notice);
        if (c.notice) {
            EXPECT_EQ(app->notice.color, notice_color::error);
            EXPECT_FALSE(app->live());
            EXPECT_FALSE(app->recording());
            EXPECT_FALSE(app->live_clock.started_at);
            EXPECT_EQ(app->live_clock.accumulated, std::chrono::steady_clock::duration::zero());
            // The status goes back to Stopped rather than staying Failed, so the next frame does
            // not show an old failure.
            EXPECT_EQ(app->pipeline_status.state.kind, media::PipelineState::Kind::Stopped);
            EXPECT_EQ(app->notice.saved_recording_path, "/videos/anterior.mp4");
        }
    }
}

TEST(StudioUpdate, FinishedRecordingBecomesTheNotice)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    FakeFrameUi ui;
    app->pipeline = test::start_fake_pipeline(*app, std::make_shared<test::FakePipelineEngine>(), "/v/a.mp4");
    app->recording_started_at = fixture.clock.now();
    app->live_clock.state = LiveState::Live; // live goes on, so the pipeline stays
    // Waits for a counted frame, so that the stop request meets a recording that is under way.
    ASSERT_TRUE(test::eventually([&] { return app->pipeline->status().video_frames > 0; }));
    media::send_stop_recording(*app->pipeline);
    // The stop is only a request and its result comes later. update runs inside the poll because
    // it is what collects that result and turns it into the notice.
    ASSERT_TRUE(test::eventually([&] {
        app->update(ui);
        return app->notice.text.has_value();
    }));
    // The size comes from the fake recorder's report, as no file is written at this path.
    EXPECT_EQ(app->notice.text, "MP4 guardado (1.5 MB): /v/a.mp4");
    EXPECT_EQ(app->notice.color, notice_color::success);
    EXPECT_EQ(app->notice.saved_recording_path, "/v/a.mp4");
    EXPECT_FALSE(app->recording());
    EXPECT_TRUE(app->pipeline);
}

TEST(StudioUpdate, ActiveSceneIsHandedToTheRunningPipeline)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    FakeFrameUi ui;
    app->pipeline = test::start_fake_pipeline(*app, std::make_shared<test::FakePipelineEngine>());
    // Keeps the pipeline through update, although it has no outputs and may already have ended.
    app->live_clock.state = LiveState::Live;
    app->config.active_scene_index = 1;
    app->update(ui);
    // The pipeline already holds it: handing it over again changes nothing.
    EXPECT_FALSE(app->pipeline->set_scene(app->config.scenes[1]));
    app->config.active_scene_index = 7; // outside the list: nothing is handed over
    app->update(ui);
    // set_scene tells whether the scene changed, so false means that scene 1 is still held after
    // the index went out of range.
    EXPECT_FALSE(app->pipeline->set_scene(app->config.scenes[1]));
}

TEST(StudioUpdate, MixerValuesIntoTheBusAndTheMeters)
{
    // Gains are percentages, with the first channel for the microphone and the second for the
    // system. Meters has one entry for each channel.
    struct Case {
        std::vector<float> gains;
        std::vector<bool> muted;
        float mic_level, system_level;
        float bus_mic, bus_system;
        bool bus_mic_muted, bus_system_muted;
        std::vector<float> meters;
    };
    // Missing channels leave the bus at 0.85 and 0.7. With {250, 250} the microphone passes at 2.5
    // and the system is held to 2.0; the meters are 0.3 × 2.5 = 0.75 and 0.5 × 2.5 = 1.25, cut to
    // 1. In the last row -20 becomes 0, and the system meter is 0.2 × 4 = 0.8, so the bus limit of
    // 2.0 does not apply to meters. A third channel is metered from the system level: 0.6 × 1 =
    // 0.6.
    const Case cases[] = {
        {{}, {}, 0.5f, 0.5f, 0.85f, 0.7f, false, false, {}},
        {{100}, {true}, 0.5f, 0.5f, 1.0f, 0.7f, true, false, {0.0f}},
        {{250, 250}, {false, false}, 0.3f, 0.5f, 2.5f, 2.0f, false, false, {0.75f, 1.0f}},
        {{50, 100, 100}, {false, true, false}, 0.4f, 0.6f, 0.5f, 1.0f, false, true, {0.2f, 0.0f, 0.6f}},
        {{-20, 400}, {false, false}, 0.4f, 0.2f, 0.0f, 2.0f, false, false, {0.0f, 0.8f}},
    };
    for (const Case& c : cases) {
        test::StudioFixture fixture;
        fixture.config.audio_channels.clear();
        for (size_t i = 0; i < c.gains.size(); ++i)
            fixture.config.audio_channels.push_back({"id", "canal", c.gains[i], static_cast<bool>(c.muted[i]), 0.0f});
        auto app = fixture.make_app();
        // The levels are shared with the app, so values stored after its construction still reach
        // the next update.
        fixture.audio.mic_level->store(c.mic_level);
        fixture.audio.system_level->store(c.system_level);
        FakeFrameUi ui;
        app->update(ui);
        EXPECT_FLOAT_EQ(app->audio.bus()->gain(platform::AudioInput::Microphone), c.bus_mic);
        EXPECT_FLOAT_EQ(app->audio.bus()->gain(platform::AudioInput::System), c.bus_system);
        EXPECT_EQ(app->audio.bus()->muted(platform::AudioInput::Microphone), c.bus_mic_muted);
        EXPECT_EQ(app->audio.bus()->muted(platform::AudioInput::System), c.bus_system_muted);
        // Stops before the loop if the counts differ, as it indexes both lists.
        ASSERT_EQ(app->config.audio_channels.size(), c.meters.size());
        for (size_t i = 0; i < c.meters.size(); ++i)
            EXPECT_FLOAT_EQ(app->config.audio_channels[i].level, c.meters[i]) << i;
    }
}

TEST(StudioUpdate, ChannelNamesFollowActiveDevicesOnly)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    FakeFrameUi ui;
    app->update(ui);
    EXPECT_EQ(app->config.audio_channels[0].name, "Microfono (WASAPI)"); // not active: kept
    {
        // The lock lasts until the end of this block and has to be released before update reads
        // the same status.
        auto status = fixture.audio.status->lock();
        status->mic_active = true;
        status->mic_device = "Micrófono USB de estudio con nombre largo";
        status->system_active = true;
    }
    app->config.audio_channels[1].name = "otro";
    app->update(ui);
    // The long name is cut to 23 characters, with ó counted as one, and three dots make it 26.
    EXPECT_EQ(app->config.audio_channels[0].name, "Micrófono USB de estudi...");
    // No device name was set for the system input, so the fixed label replaces the edited "otro".
    EXPECT_EQ(app->config.audio_channels[1].name, "Audio del sistema");
    EXPECT_EQ(fixture.saves, 0); // reaches the file with the next save
}

} // namespace
} // namespace vl::app
