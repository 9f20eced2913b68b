/*
 * Drives the studio's live and recording buttons, shortcuts and status texts, and checks the
 * notices, clocks and pipeline calls that result. Most tests put a recording driver in place of
 * the pipeline, so a toggle leaves a line of text to compare and no thread runs. The
 * engine-failure tests run the real loop on fake encoders instead; there an error reaches the app
 * only through its per-frame update, so they keep updating until the state changes. Both fixtures
 * take their configuration before make() builds the app, and tests change the app's own
 * configuration after that.
 */
#include "app/live_controls.hpp"

#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "fake_frame_ui.hpp"
#include "fake_pipeline.hpp"
#include "studio_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using core::CanvasOrientation;
using core::StreamDestination;

// Records every pipeline call as a line; the handles it returns are empty (no thread), and a
// stop hands back `result_on_stop`.
class RecordingDriver final : public PipelineDriver {
public:
    media::PipelineHandle start(StudioApp&, media::PipelineSettings settings, core::Scene scene) override
    {
        // The line is built before settings is moved into the list below; after the move its lists
        // could no longer be counted.
        calls.push_back(fmt::format("start primary={} secondary={} recording={}", settings.primary.size(),
                                    settings.secondary.size(), settings.recording_path.has_value()));
        started.push_back(std::move(settings));
        scenes.push_back(std::move(scene));
        return {};
    }
    void send(media::PipelineHandle&, media::PipelineCommand command) override
    {
        // The branches tell the commands apart by type, and whatever is not one of the three named
        // types is written down as stop_recording. A new command type would therefore need its own
        // branch here.
        std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, media::StartStreaming>) {
                    calls.push_back(fmt::format("start_streaming primary={} secondary={} portrait={} kbps={}",
                                                c.primary.size(), c.secondary.size(), c.secondary_profile.has_value(),
                                                c.video_kbps));
                } else if constexpr (std::is_same_v<T, media::StopStreaming>) {
                    calls.push_back("stop_streaming");
                } else if constexpr (std::is_same_v<T, media::StartRecording>) {
                    calls.push_back("start_recording");
                } else {
                    calls.push_back("stop_recording");
                }
            },
            command);
    }
    std::optional<media::RecordingResult> stop(media::PipelineHandle&) override
    {
        calls.push_back("stop");
        // The result is handed out once and cleared, so a second stop in the same test returns
        // nothing unless the test sets it again.
        return std::exchange(result_on_stop, std::nullopt);
    }

    std::vector<std::string> calls;
    std::vector<media::PipelineSettings> started;
    std::vector<core::Scene> scenes;
    // Set by a test before the toggle that ends the pipeline; while empty, stop() acts like a
    // pipeline that saved no file.
    std::optional<media::RecordingResult> result_on_stop;
};

StreamDestination destination(std::string label, std::string url, std::string key,
                              CanvasOrientation canvas = CanvasOrientation::Horizontal16x9, bool enabled = true)
{
    StreamDestination d;
    // The id has to be made before the label is moved on the next line, or it could end up as
    // "id-" alone.
    d.id = "id-" + label;
    d.label = std::move(label);
    d.ingest_url = std::move(url);
    d.stream_key = std::move(key);
    d.canvas = canvas;
    d.enabled = enabled;
    return d;
}

// The starting point for driver tests: one enabled landscape destination that is ready to stream,
// and no recording alongside live. Tests that need something else change the configuration before
// calling make().
struct LiveFixture : test::StudioFixture {
    LiveFixture()
    {
        config.destinations = {destination("Canal", "rtmp://127.0.0.1/live", "clave")};
        config.output.record_local_mp4 = false;
        config.output.recording_dir = "/grabaciones";
    }
    std::unique_ptr<StudioApp> make()
    {
        auto s = services();
        // The fixture keeps its own shared pointer to the driver, so a test can still read the
        // calls after the app has taken the services.
        s.pipeline_driver = pipeline;
        config.output.auto_update = false;
        return create_studio_app(std::move(s));
    }
    std::shared_ptr<RecordingDriver> pipeline = std::make_shared<RecordingDriver>();
};

// ---- The state table ----------------------------------------------------------------------

TEST(LiveControls, TransitionsOfTheStateTable)
{
    // Each operation is a toggle, so the same one appearing twice in a row means on and then off.
    enum Op { Live, Rec };
    struct Case {
        const char* name;
        bool record_local_mp4;
        std::vector<Op> ops;
        std::vector<std::string> calls;
        // The state expected after the last operation; pipeline tells whether the app still holds
        // a handle, which it must while either live or recording goes on.
        bool live, recording, pipeline;
        std::optional<std::string> notice;
    };
    const std::string start_live = "start primary=1 secondary=0 recording=false";
    // A pipeline is started once and then told what to add or drop. In "both stopped", live starts
    // it, the recording joins by command, ending live sends stop_streaming because the recording
    // still needs the pipeline, and only the last toggle sends stop. Ending a recording while live
    // goes on sets no notice by itself, so that row still expects the text from its start.
    const Case cases[] = {
        {"live alone", false, {Live}, {start_live}, true, false, true, std::nullopt},
        {"live with the MP4 along", true, {Live}, {"start primary=1 secondary=0 recording=true"}, true, true, true,
         std::nullopt},
        {"recording alone", false, {Rec}, {"start primary=0 secondary=0 recording=true"}, false, true, true,
         std::nullopt},
        {"recording while live", false, {Live, Rec}, {start_live, "start_recording"}, true, true, true,
         "Grabacion MP4 iniciada en caliente (sin afectar tu vivo)."},
        {"live while recording",
         false,
         {Rec, Live},
         {"start primary=0 secondary=0 recording=true", "start_streaming primary=1 secondary=0 portrait=false kbps=2500"},
         true,
         true,
         true,
         "Transmitiendo en vivo (1 destino(s)) junto con tu MP4."},
        {"stop live, the recording goes on",
         false,
         {Rec, Live, Live},
         {"start primary=0 secondary=0 recording=true", "start_streaming primary=1 secondary=0 portrait=false kbps=2500",
          "stop_streaming"},
         false,
         true,
         true,
         "Transmision finalizada (la grabacion MP4 sigue activa)."},
        {"stop live that started the recording", true, {Live, Live}, {"start primary=1 secondary=0 recording=true",
                                                                        "stop_streaming"},
         false, true, true, "Transmision finalizada (la grabacion MP4 sigue activa)."},
        {"stop recording while live", false, {Live, Rec, Rec}, {start_live, "start_recording", "stop_recording"}, true,
         false, true, "Grabacion MP4 iniciada en caliente (sin afectar tu vivo)."},
        {"live stopped", false, {Live, Live}, {start_live, "stop"}, false, false, false, "Transmision finalizada."},
        {"both stopped", false, {Live, Rec, Live, Rec}, {start_live, "start_recording", "stop_streaming", "stop"},
         false, false, false, "Grabacion MP4 finalizada."},
    };
    for (const Case& c : cases) {
        LiveFixture f;
        f.config.output.record_local_mp4 = c.record_local_mp4;
        auto app = f.make();
        for (Op op : c.ops)
            op == Live ? toggle_live(*app) : toggle_recording(*app);
        // Comparing the whole list also catches extra calls, such as a second start where a
        // command to the running pipeline was due.
        EXPECT_EQ(f.pipeline->calls, c.calls) << c.name;
        EXPECT_EQ(app->live(), c.live) << c.name;
        EXPECT_EQ(app->recording(), c.recording) << c.name;
        EXPECT_EQ(app->pipeline.has_value(), c.pipeline) << c.name;
        EXPECT_EQ(app->notice.text, c.notice) << c.name;
    }
}

TEST(LiveControls, StoppingReportsTheSavedFile)
{
    struct Case {
        // Whether the recording ran along with live, which decides the order of stops below and
        // the words used when no file comes back.
        bool live;
        std::optional<media::RecordingResult> result;
        std::string notice;
        Rgba color;
        std::optional<std::string> saved;
    };
    const std::string path = "/grabaciones/vintralume-20260101-000000.mp4";
    // The size is in units of 1048576 bytes, so 1572864 bytes read as 1.5 MB. The last two numbers
    // of a result are the lost fragments and the lost milliseconds: 1500 ms round up to 2 s, while
    // 2000 ms stay at 2 s.
    const Case cases[] = {
        {false, media::RecordingResult {path, 1572864}, "MP4 guardado (1.5 MB): " + path, notice_color::success, path},
        {false, media::RecordingResult {path, 0}, "MP4 guardado (0.0 MB): " + path, notice_color::success, path},
        // Nothing came back: the same words, but not in the colour of a saved file.
        {false, std::nullopt, "Grabacion MP4 finalizada.", notice_color::warning, "/antes.mp4"},
        {true, media::RecordingResult {path, 1572864}, "MP4 guardado (1.5 MB): " + path, notice_color::success, path},
        {true, std::nullopt, "Transmision finalizada.", notice_color::success, std::nullopt},
        // Fragments that could not be written: the lost time, rounded up, in the warning colour.
        {false, media::RecordingResult {path, 1572864, 2, 1500}, "MP4 guardado con cortes (2 s sin grabar): " + path,
         notice_color::warning, path},
        {true, media::RecordingResult {path, 1572864, 1, 2000}, "MP4 guardado con cortes (2 s sin grabar): " + path,
         notice_color::warning, path},
    };
    for (const Case& c : cases) {
        LiveFixture f;
        // With this setting on, a single toggle_live starts both live and the recording, so the
        // live cases need no separate recording toggle.
        f.config.output.record_local_mp4 = c.live;
        auto app = f.make();
        c.live ? toggle_live(*app) : toggle_recording(*app);
        // This has to come after the start, which clears the saved path. The old value then shows
        // whether the stop replaced it, left it alone or cleared it.
        app->notice.saved_recording_path = "/antes.mp4";
        f.pipeline->result_on_stop = c.result;
        if (c.live) {
            // The recording that went along is stopped first, while live; then live ends.
            toggle_recording(*app);
            toggle_live(*app);
        } else {
            toggle_recording(*app);
        }
        EXPECT_EQ(app->notice.text, c.notice);
        EXPECT_EQ(app->notice.color, c.color) << c.notice;
        EXPECT_EQ(app->notice.saved_recording_path, c.saved) << c.notice;
        EXPECT_FALSE(app->pipeline);
    }
}

TEST(LiveControls, StartsClearTheSavedPathAndSetTheClocks)
{
    LiveFixture f;
    auto app = f.make();
    app->notice.saved_recording_path = "/antes.mp4";
    app->notice.text = "algo";
    // Left-over times from an earlier session; if the start kept them, the new live would open
    // with a clock that is already running ahead.
    app->live_clock.accumulated = 5s;
    app->live_clock.elapsed = 7s;
    f.clock.advance(42s);
    toggle_live(*app);
    EXPECT_EQ(app->live_clock.state, LiveState::Live);
    EXPECT_EQ(app->live_clock.accumulated, 0s);
    EXPECT_EQ(app->live_clock.elapsed, 0s);
    ASSERT_TRUE(app->live_clock.started_at);
    // A plain start leaves no notice at all, so the old text must go and not merely be replaced.
    EXPECT_FALSE(app->notice.text);
    EXPECT_FALSE(app->notice.saved_recording_path);

    // The second toggle ends the only activity, so the pipeline stops as well and its status must
    // not keep the last running state.
    toggle_live(*app);
    EXPECT_EQ(app->live_clock.state, LiveState::NotLive);
    EXPECT_FALSE(app->live_clock.started_at);
    EXPECT_FALSE(app->recording_started_at);
    EXPECT_EQ(app->pipeline_status.state.kind, media::PipelineState::Kind::Stopped);
}

// ---- Readiness and the output lists -------------------------------------------------------

TEST(LiveControls, NothingReadyWarnsAndOpensTheEditor)
{
    struct Case {
        std::vector<StreamDestination> destinations;
        std::string notice;
        // The position in the full destination list of the entry that the editor opens on, or
        // empty when the editor must stay closed.
        std::optional<size_t> editor_on;
    };
    // With no enabled destination there is nothing to edit, so the notice asks for one. Otherwise
    // the first enabled destination that is not ready is named and opened. Its index counts the
    // disabled ones too: "Sin clave" is 1 because "Apagado" sits at 0. A key made only of white
    // space counts as missing, and an unsupported scheme gets the same words as a missing key.
    const Case cases[] = {
        {{}, "Activa al menos un destino (Morlane, Twitch, YouTube...) en la barra derecha antes de transmitir.",
         std::nullopt},
        {{destination("Apagado", "rtmp://h/app", "k", CanvasOrientation::Horizontal16x9, false)},
         "Activa al menos un destino (Morlane, Twitch, YouTube...) en la barra derecha antes de transmitir.",
         std::nullopt},
        {{destination("Apagado", "rtmp://h/app", "k", CanvasOrientation::Horizontal16x9, false),
          destination("Sin clave", "rtmp://h/app", " \t ")},
         "Pega tu Stream Key en 'Sin clave' para salir en vivo.", 1},
        {{destination("Web", "https://h/app", "k"), destination("Roto", "rtmp://", "k")},
         "Pega tu Stream Key en 'Web' para salir en vivo.", 0},
    };
    for (const Case& c : cases) {
        LiveFixture f;
        f.config.destinations = c.destinations;
        auto app = f.make();
        toggle_live(*app);
        EXPECT_EQ(app->notice.text, c.notice);
        EXPECT_EQ(app->notice.color, notice_color::warning);
        EXPECT_FALSE(app->live());
        EXPECT_FALSE(app->pipeline);
        // The check for ready destinations comes before the pipeline, so a refused start must not
        // reach the driver.
        EXPECT_TRUE(f.pipeline->calls.empty());
        EXPECT_EQ(app->destination_form.open, c.editor_on.has_value());
        // The form has to hold the values of the very destination named in the notice, since
        // editing_index is what ties the form to an entry in the list.
        if (c.editor_on) {
            const StreamDestination& d = c.destinations[*c.editor_on];
            EXPECT_EQ(app->destination_form.editing_index, c.editor_on);
            EXPECT_EQ(app->destination_form.label, d.label);
            EXPECT_EQ(app->destination_form.ingest_url, d.ingest_url);
            EXPECT_EQ(app->destination_form.stream_key, d.stream_key);
            EXPECT_EQ(app->destination_form.canvas, d.canvas);
            EXPECT_EQ(app->destination_form.platform, d.platform);
        }
    }
}

TEST(LiveControls, OutputListsAndProfiles)
{
    // The values differ from the fixture's 2500 kbps so that the profiles below can be seen to
    // come from this configuration.
    core::StudioConfig config = core::StudioConfig::defaults();
    config.output.resolution = core::Resolution::P1080;
    config.output.video_bitrate_kbps = 8000;
    config.output.fps = 60;
    config.output.audio_bitrate_kbps = 160;
    // Only the first and the fourth entry are ready, and the canvas decides which list each goes
    // to. The fourth also has blanks around its address, which must not make it unready.
    config.destinations = {
        destination("Ancho", "rtmps://127.0.0.1:443/app", "k1"),
        // The quick check ignores case, the parse does not: not ready.
        destination("Mayusculas", "RTMPS://127.0.0.1:443/app", "k1"),
        destination("Apagado", "rtmp://h/app", "k", CanvasOrientation::Horizontal16x9, false),
        destination("Vertical", " rtmp://127.0.0.1/live ", "k2", CanvasOrientation::Vertical9x16),
        destination("Sin clave", "rtmp://h/app", "   "),
        destination("Web", "http://h/app", "k"),
    };
    const OutputLists lists = build_output_lists(config);
    ASSERT_EQ(lists.primary.size(), 1u);
    ASSERT_EQ(lists.secondary.size(), 1u);
    EXPECT_EQ(lists.primary[0].id, "id-Ancho");
    EXPECT_EQ(lists.primary[0].label, "Ancho");
    EXPECT_TRUE(lists.primary[0].target.tls);
    // Landscape takes the configured 8000 kbps as it is.
    EXPECT_EQ(lists.primary[0].profile, (core::EncodeProfile {1920, 1080, 60, 8000, 160, 48000, 2}));
    // Portrait swaps width and height, and its video bitrate comes down from 8000 to 6000 kbps;
    // frame rate and audio stay the same.
    EXPECT_EQ(lists.secondary[0].profile, (core::EncodeProfile {1080, 1920, 60, 6000, 160, 48000, 2}));
    // The pairs keep the position in the configuration. The disabled entry at 2 is left out,
    // because being off is not the same as being unready.
    EXPECT_EQ(lists.not_ready, (std::vector<std::pair<size_t, std::string>> {{1, "Mayusculas"}, {4, "Sin clave"}, {5, "Web"}}));

    // Only portrait destinations: an empty primary list, the portrait profile sent along.
    LiveFixture f;
    f.config.output = config.output;
    f.config.destinations = {destination("Vertical", "rtmp://127.0.0.1/live", "k", CanvasOrientation::Vertical9x16)};
    auto app = f.make();
    toggle_live(*app);
    ASSERT_EQ(f.pipeline->started.size(), 1u);
    const media::PipelineSettings& s = f.pipeline->started[0];
    EXPECT_TRUE(s.primary.empty());
    EXPECT_EQ(s.secondary.size(), 1u);
    EXPECT_EQ(s.secondary_profile, (core::EncodeProfile {1080, 1920, 60, 6000, 160, 48000, 2}));
    // The landscape profile is filled in even with no landscape output to use it.
    EXPECT_EQ(s.primary_profile, (core::EncodeProfile {1920, 1080, 60, 8000, 160, 48000, 2}));
}

TEST(LiveControls, RecordingBitrateFloor)
{
    struct Case {
        core::Resolution resolution;
        uint32_t stored, expected;
    };
    // The recording bitrate is the larger of the stored value and a floor for the resolution. At
    // 2160p the floor is 26000 kbps, so a stored 6000 is raised to it, while a stored 30000 is
    // already above and stays.
    const Case cases[] = {
        {core::Resolution::P720, 2500, 8000},   {core::Resolution::P1080, 2500, 14000},
        {core::Resolution::P1440, 2500, 20000}, {core::Resolution::P2160, 6000, 26000},
        {core::Resolution::P2160, 30000, 30000},
    };
    for (const Case& c : cases) {
        core::OutputProfile output;
        output.resolution = c.resolution;
        output.video_bitrate_kbps = c.stored;
        EXPECT_EQ(recording_profile(output).video_kbps, c.expected);
    }
    // The recording-only pipeline uses it, without adaptive bitrate.
    LiveFixture f;
    // Switched on here so that the check below proves a recording-only start turns it off and does
    // not just inherit a false setting.
    f.config.output.adaptive_bitrate = true;
    auto app = f.make();
    toggle_recording(*app);
    ASSERT_EQ(f.pipeline->started.size(), 1u);
    // The fixture stores 2500 kbps, so 8000 can only come from the recording floor.
    EXPECT_EQ(f.pipeline->started[0].primary_profile.video_kbps, 8000u);
    EXPECT_FALSE(f.pipeline->started[0].adaptive_bitrate);
    EXPECT_FALSE(f.pipeline->started[0].secondary_profile);
    // Only the folder is compared, as the file name is chosen when the recording starts.
    EXPECT_EQ(f.pipeline->started[0].recording_path->parent_path(), "/grabaciones");
}

TEST(LiveControls, VendorPreferenceAndSceneFallback)
{
    LiveFixture f;
    platform::GpuInfo intel;
    intel.vendor = platform::GpuVendor::Intel;
    platform::GpuInfo nvidia;
    nvidia.vendor = platform::GpuVendor::Nvidia;
    f.inventory.gpus = {intel, nvidia};
    // The setting is a position in the inventory, not a vendor number: 1 picks the second adapter,
    // which is the Nvidia one.
    f.config.output.selected_gpu_index = 1;
    auto app = f.make();
    toggle_live(*app);
    EXPECT_EQ(f.pipeline->started.back().preferred_vendor, static_cast<uint8_t>(platform::GpuVendor::Nvidia));
    EXPECT_EQ(f.pipeline->scenes.back(), app->config.scenes[app->config.active_scene_index]);
    // Live has to end first; otherwise the next toggle would be the stop and no new settings would
    // be recorded.
    toggle_live(*app);

    // Both positions lie past the end of their lists, as can happen when a stored setting outlives
    // the hardware or scene it pointed to. The vendor then becomes 255, meaning no preference, and
    // the scene falls back to the first default one.
    app->config.output.selected_gpu_index = 7;
    app->config.active_scene_index = 99;
    toggle_live(*app);
    EXPECT_EQ(f.pipeline->started.back().preferred_vendor, 255);
    EXPECT_EQ(f.pipeline->scenes.back(), core::default_scenes().front());
}

TEST(LiveControls, HotStartSendsTheUncappedBitrateAndCountsOutputs)
{
    LiveFixture f;
    f.config.output.video_bitrate_kbps = 9000;
    f.config.destinations = {
        destination("A", "rtmp://127.0.0.1/live", "a"),
        destination("B", "rtmp://127.0.0.1/live", "b"),
        destination("V", "rtmp://127.0.0.1/live", "v", CanvasOrientation::Vertical9x16),
    };
    auto app = f.make();
    // Recording comes first so that the live start has to go to a running pipeline as a command
    // and not as a new start.
    toggle_recording(*app);
    toggle_live(*app);
    EXPECT_EQ(f.pipeline->started.size(), 1u);
    // The command carries the stored 9000 kbps even though a portrait output is among the targets,
    // whose own profile would hold a lower bitrate. The notice below adds up both lists: two
    // landscape and one portrait make 3.
    EXPECT_EQ(f.pipeline->calls.back(), "start_streaming primary=2 secondary=1 portrait=true kbps=9000");
    EXPECT_EQ(app->notice.text, "Transmitiendo en vivo (3 destino(s)) junto con tu MP4.");
}

// ---- Engine failures ----------------------------------------------------------------------

// Publishers that stay connecting: the pipeline has outputs and keeps running until told
// otherwise, as with a server that does not answer.
class ConnectingOutputs final : public core::OutputSet {
public:
    // The statuses are built once from the targets and never change, so no output ever connects or
    // fails by itself during a test.
    explicit ConnectingOutputs(const std::vector<core::OutputTarget>& outputs)
    {
        for (const auto& o : outputs) {
            core::DestinationStatus s;
            s.id = o.id;
            s.label = o.label;
            s.state.kind = core::DestinationState::Kind::Connecting;
            statuses_.push_back(s);
        }
    }
    void send_video(uint32_t, bool, core::SharedBytes) override {}
    void send_audio(uint32_t, core::SharedBytes) override {}
    std::vector<core::DestinationStatus> statuses() const override { return statuses_; }
    void stop() override {}

private:
    std::vector<core::DestinationStatus> statuses_;
};

// The real pipeline loop on fake encoders: hot recordings cannot open their file, and the
// portrait encoder cannot open.
class FailingEngine final : public media::PipelineEngine {
public:
    // Opening the file is what fails here, not writing to it; a recorder that opens and then fails
    // its writes comes from the fake engine's own switch.
    Result<std::unique_ptr<core::Recorder>> create_recorder(const std::filesystem::path& path, uint32_t w, uint32_t h,
                                                             uint32_t fps) override
    {
        if (fail_recordings)
            return fail("No se pudo crear el archivo MP4");
        return fake.create_recorder(path, w, h, fps);
    }
    Result<media::H264Encoder> create_video_encoder(uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps,
                                                    std::optional<platform::GpuVendor> vendor, bool low) override
    {
        // A canvas taller than wide is how the portrait encoder is recognised, since the call does
        // not say which of the two it is for. Landscape encoders still open normally.
        if (h > w)
            return fail("encoder vertical no disponible");
        return fake.create_video_encoder(w, h, fps, kbps, vendor, low);
    }
    Result<std::unique_ptr<media::AudioEncoder>> create_audio_encoder(uint32_t rate, uint16_t channels,
                                                                      uint32_t kbps) override
    {
        return fake.create_audio_encoder(rate, channels, kbps);
    }
    // The fake's outputs are replaced by ones that stay in the connecting state, so live ends only
    // when a test or an encoder failure ends it.
    std::unique_ptr<core::OutputSet> start_outputs(std::vector<core::OutputTarget> outputs, const Clock&) override
    {
        return std::make_unique<ConnectingOutputs>(outputs);
    }
    void compose_main(uint32_t w, uint32_t h, const media::ComposeInput& input, std::vector<uint8_t>& canvas) override
    {
        fake.compose_main(w, h, input, canvas);
    }
    void compose_portrait(uint32_t w, uint32_t h, const media::ComposeInput& input, std::vector<uint8_t>& canvas) override
    {
        fake.compose_portrait(w, h, input, canvas);
    }
    test::FakePipelineEngine fake;
    // Atomic because a test flips it while the pipeline loop may be reading it on another thread.
    std::atomic<bool> fail_recordings = false;
};

// The starting point for tests on the real loop. Its only destination is portrait, which the
// engine refuses to encode, so tests that want a lasting live switch the canvas to landscape
// first.
struct EngineFixture : test::StudioFixture {
    std::unique_ptr<StudioApp> make()
    {
        config.destinations = {destination("V", "rtmp://127.0.0.1:1/live", "v", CanvasOrientation::Vertical9x16)};
        config.output.recording_dir = dir;
        auto s = services();
        // The callback captures the fixture itself, so the fixture has to outlive the app. Tests
        // declare it before the app, which makes the app go first.
        s.pipeline_engine = [this](const platform::GpuInventory&) { return engine; };
        config.output.auto_update = false;
        // None of the tests on this fixture advance the clock by hand, so it has to move by itself
        // while the loop runs.
        clock.set_auto_advance(1ms);
        return create_studio_app(std::move(s));
    }
    test::TempDir folder; // its own, so two suites running at once do not share it
    // Members are initialised in the order they are declared, so this one must stay below the
    // folder it reads from.
    std::string dir = folder.path().string();
    std::shared_ptr<FailingEngine> engine = std::make_shared<FailingEngine>();
};

TEST(LiveControls, FailedHotRecordingStopsTheRecPill)
{
    EngineFixture f;
    auto app = f.make();
    test::FakeFrameUi ui;
    app->live_clock.state = LiveState::NotLive;
    // Live on a horizontal output whose publisher never connects.
    app->config.destinations[0].canvas = CanvasOrientation::Horizontal16x9;
    // Live runs before the recording so that the file is opened by a running pipeline, which is
    // the case under test.
    toggle_live(*app);
    f.engine->fail_recordings = true;
    toggle_recording(*app);
    // The app shows the recording as soon as the command is sent. Failure is learnt later from the
    // pipeline status, which is why the state only falls back during the updates below.
    ASSERT_TRUE(app->recording());
    ASSERT_TRUE(test::eventually([&] {
        app->update(ui);
        return !app->recording();
    }));
    EXPECT_EQ(app->notice.text, "No se pudo iniciar la grabacion MP4: No se pudo crear el archivo MP4");
    EXPECT_EQ(app->notice.color, notice_color::error);
    // A recording that cannot start must not take the live stream down with it.
    EXPECT_TRUE(app->live());
    EXPECT_TRUE(app->pipeline);
    toggle_live(*app);
    EXPECT_EQ(app->notice.text, "Transmision finalizada.");
    // No file was ever opened, so ending live must not offer one.
    EXPECT_FALSE(app->notice.saved_recording_path);
}

TEST(LiveControls, ARepeatedFailureIsStillAFailure)
{
    EngineFixture f;
    auto app = f.make();
    test::FakeFrameUi ui;
    // Runs app frames until the condition holds. Without the update inside the loop the app would
    // never see the status that the pipeline thread reports.
    auto until = [&](auto done) {
        return test::eventually([&] {
            app->update(ui);
            return done();
        });
    };

    // Twice the same file error, the second within the same second.
    app->config.destinations[0].canvas = CanvasOrientation::Horizontal16x9;
    toggle_live(*app);
    f.engine->fail_recordings = true;
    // Starting the recording replaces the notice with its own text, so finding the error again on
    // the second attempt proves that it was reported anew and not just left over from the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        toggle_recording(*app);
        ASSERT_TRUE(until([&] { return !app->recording(); }));
        EXPECT_EQ(app->notice.text, "No se pudo iniciar la grabacion MP4: No se pudo crear el archivo MP4");
        EXPECT_TRUE(app->live());
    }
    // After the failed recordings only live was still going, so this ends the whole pipeline and
    // the second half starts from a clean one.
    toggle_live(*app);
    ASSERT_FALSE(app->pipeline);

    // Twice the same portrait encoder error while recording, with only 9:16 destinations.
    app->config.destinations[0].canvas = CanvasOrientation::Vertical9x16;
    // The recording has to work this time, as it is what keeps one pipeline running across both
    // portrait attempts.
    f.engine->fail_recordings = false;
    toggle_recording(*app);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        toggle_live(*app);
        ASSERT_TRUE(until([&] { return !app->live(); }));
        EXPECT_EQ(app->notice.text, "No se pudo iniciar el encoder vertical: encoder vertical no disponible");
        // Live ends because its only output needs the encoder that failed; the recording does not
        // use that encoder and stays.
        EXPECT_TRUE(app->recording());
    }
    // The recording is still going on a real thread here, so the pipeline is shut down explicitly
    // before the test ends.
    shutdown_pipeline(*app);
}

TEST(LiveControls, FailedPortraitEncoderEndsAPortraitOnlyLive)
{
    EngineFixture f;
    auto app = f.make();
    test::FakeFrameUi ui;
    // The recording opens the pipeline with its landscape encoder, which works; the portrait
    // encoder is first asked for when live joins.
    toggle_recording(*app);
    toggle_live(*app);
    ASSERT_TRUE(app->live());
    ASSERT_TRUE(test::eventually([&] {
        app->update(ui);
        return !app->live();
    }));
    EXPECT_EQ(app->notice.text, "No se pudo iniciar el encoder vertical: encoder vertical no disponible");
    EXPECT_EQ(app->notice.color, notice_color::error);
    // The recording goes on in the same pipeline.
    EXPECT_TRUE(app->recording());
    EXPECT_TRUE(app->pipeline);
    // A later frame with the same text still in the status does not report it again.
    app->notice.text.reset();
    // The status still holds the old error, so telling it again on each frame would bring back a
    // notice that the user had already moved on from.
    app->update(ui);
    EXPECT_FALSE(app->notice.text);
    shutdown_pipeline(*app);
}

TEST(LiveControls, FailedWritesAreToldOnceAndTheSavedFileNamesTheLoss)
{
    LiveFixture f;
    auto app = f.make();
    toggle_recording(*app);
    ASSERT_TRUE(app->pipeline);
    // The driver has no thread behind it, so the test writes the status by hand and applies it
    // step by step, as successive frames would.
    media::PipelineStatus& status = app->pipeline_status;
    status.recording = true;
    // The serial tells one recording of a pipeline from the next, which lets the same error text
    // be reported again for a new file.
    status.recording_serial = 1;
    apply_pipeline_failures(*app);
    // A recording without errors must leave both the notice and the pill alone, so what follows is
    // due to the failed write.
    EXPECT_FALSE(app->notice.text);
    EXPECT_FALSE(rec_pill(*app, f.clock.now()).size_failed);

    status.recording_lost_fragments = 1;
    status.recording_lost_ms = 1000;
    status.recording_write_error = "write fallo: File too large (os error 27)";
    status.recording_write_failing = true;
    apply_pipeline_failures(*app);
    EXPECT_EQ(app->notice.text, "No se pudo escribir la grabacion MP4: write fallo: File too large (os error 27).");
    EXPECT_EQ(app->notice.color, notice_color::error);
    EXPECT_TRUE(rec_pill(*app, f.clock.now()).size_failed);
    // Later frames, more lost fragments, writing that works again: told once, the size stays red.
    app->notice.text = "otra cosa";
    // The first two frames still fail to write and the third works again, while the count of lost
    // fragments keeps growing. Neither change may count as news, because the file already has its
    // gap.
    for (int frame = 0; frame < 3; ++frame) {
        status.recording_lost_fragments += 1;
        status.recording_write_failing = frame < 2;
        apply_pipeline_failures(*app);
    }
    EXPECT_EQ(app->notice.text, "otra cosa");
    EXPECT_TRUE(rec_pill(*app, f.clock.now()).size_failed);

    // The next recording of the same pipeline is told again, with live going on.
    toggle_live(*app);
    // The error text is the same as before and only the serial differs, so the new notice can only
    // come from the serial. Live was started just above, which adds the closing sentence about it.
    status.recording_serial = 2;
    apply_pipeline_failures(*app);
    EXPECT_EQ(app->notice.text,
              "No se pudo escribir la grabacion MP4: write fallo: File too large (os error 27). El vivo continua.");
}

TEST(LiveControls, AFailingRecorderIsToldThroughTheRealLoop)
{
    EngineFixture f;
    auto app = f.make();
    test::FakeFrameUi ui;
    toggle_recording(*app);
    // Only writes fail, not the opening of the file, so the recording starts and the loss shows up
    // later through the status.
    f.engine->fake.fail_writes = true;
    ASSERT_TRUE(test::eventually([&] {
        app->update(ui);
        return app->notice.text.has_value();
    }));
    EXPECT_EQ(app->notice.text, "No se pudo escribir la grabacion MP4: write fallo: sin espacio.");
    EXPECT_EQ(app->notice.color, notice_color::error);
    app->notice.text.reset();
    // The failure lasts through all these frames, so a notice raised per frame instead of per
    // recording would come back here.
    for (int frame = 0; frame < 20; ++frame)
        app->update(ui);
    EXPECT_FALSE(app->notice.text);
    // Failed writes do not end a recording, unlike a file that cannot be opened; the user has to
    // stop it.
    EXPECT_TRUE(app->recording());
    toggle_recording(*app);
    ASSERT_TRUE(app->notice.text);
    // The number of lost seconds depends on how long the loop ran, so only the words around it are
    // compared.
    EXPECT_TRUE(app->notice.text->starts_with("MP4 guardado con cortes (")) << *app->notice.text;
    EXPECT_TRUE(app->notice.text->ends_with(" s sin grabar): " + app->notice.saved_recording_path.value_or("?")))
        << *app->notice.text;
    EXPECT_EQ(app->notice.color, notice_color::warning);
}

// ---- Shortcuts ----------------------------------------------------------------------------

TEST(Shortcuts, TableOfKeysAndGates)
{
    using K = Key;
    // One frame of input and what must follow from it. The fields from text_field to channels set
    // up the app and the fields after them are expectations; they sit in this order because the
    // rows fill them by position.
    struct Case {
        const char* name;
        std::vector<KeyPress> presses;
        bool ctrl, shift;
        bool text_field = false, editor = false, sign_in = false;
        size_t scenes = 3;
        bool channels = true;
        uint64_t scene;
        int saves;
        bool muted, live, recording;
    };
    // Scene keys accept repeats and ignore a number past the last scene. Live and recording ignore
    // repeats, as a held key would otherwise switch them on and off: a press plus a repeat in one
    // frame must leave the recording on. F2 and F1 in the same frame end on scene 0 with a single
    // save. Typing in a text field or an open window blocks all of them.
    const Case cases[] = {
        {"F2", {{K::F2}}, false, false, false, false, false, 3, true, 1, 1, false, false, false},
        {"F3 with two scenes", {{K::F3}}, false, false, false, false, false, 2, true, 0, 0, false, false, false},
        {"F2 then F1 in one frame", {{K::F2}, {K::F1}}, false, false, false, false, false, 3, true, 0, 1, false, false,
         false},
        {"Ctrl+F2", {{K::F2}}, true, false, false, false, false, 3, true, 1, 1, false, false, false},
        {"F2 held: repeats count", {{K::F2, true}}, false, false, false, false, false, 3, true, 1, 1, false, false,
         false},
        {"Ctrl+M", {{K::M}}, true, false, false, false, false, 3, true, 0, 1, true, false, false},
        {"Ctrl+Shift+M", {{K::M}}, true, true, false, false, false, 3, true, 0, 0, false, false, false},
        {"M alone", {{K::M}}, false, false, false, false, false, 3, true, 0, 0, false, false, false},
        {"Ctrl+M without channels", {{K::M}}, true, false, false, false, false, 3, false, 0, 0, false, false, false},
        {"Ctrl+Shift+L", {{K::L}}, true, true, false, false, false, 3, true, 0, 0, false, true, false},
        {"Ctrl+L", {{K::L}}, true, false, false, false, false, 3, true, 0, 0, false, false, false},
        {"Shift+L", {{K::L}}, false, true, false, false, false, 3, true, 0, 0, false, false, false},
        {"Ctrl+Shift+L auto-repeat", {{K::L, true}}, true, true, false, false, false, 3, true, 0, 0, false, false,
         false},
        {"Ctrl+Shift+R", {{K::R}}, true, true, false, false, false, 3, true, 0, 0, false, false, true},
        {"Ctrl+Shift+R auto-repeat", {{K::R, true}, {K::R, true}}, true, true, false, false, false, 3, true, 0, 0,
         false, false, false},
        {"press and repeats in one frame", {{K::R}, {K::R, true}}, true, true, false, false, false, 3, true, 0, 0,
         false, false, true},
        {"typing in a text field", {{K::F2}, {K::L}}, true, true, true, false, false, 3, true, 0, 0, false, false,
         false},
        {"destination editor open", {{K::F2}}, false, false, false, true, false, 3, true, 0, 0, false, false, false},
        {"sign-in window open", {{K::F2}}, false, false, false, false, true, 3, true, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        LiveFixture f;
        f.config.scenes.resize(c.scenes);
        if (!c.channels)
            f.config.audio_channels.clear();
        auto app = f.make();
        // A selected source is put in place so that losing it can be noticed.
        app->selected_source = 0;
        test::FakeFrameUi ui;
        ui.presses = c.presses;
        ui.ctrl = c.ctrl;
        ui.shift = c.shift;
        ui.keyboard_held = c.text_field;
        app->destination_form.open = c.editor;
        app->cms_connect.open = c.sign_in;
        handle_shortcuts(*app, ui);
        EXPECT_EQ(app->config.active_scene_index, c.scene) << c.name;
        EXPECT_EQ(f.saves, c.saves) << c.name;
        // Changing the scene drops the selection, because it points into the old scene's sources.
        // A mute also saves but keeps it, hence the second condition; F2 followed by F1 drops it
        // although the scene ends up the same.
        EXPECT_EQ(app->selected_source.has_value(), c.saves == 0 || c.muted) << c.name;
        // Without channels there is no first entry to read, so that row checks instead that the
        // shortcut gave no notice.
        if (c.channels)
            EXPECT_EQ(app->config.audio_channels[0].muted, c.muted) << c.name;
        else
            EXPECT_FALSE(app->notice.text) << c.name;
        EXPECT_EQ(app->live(), c.live) << c.name;
        EXPECT_EQ(app->recording(), c.recording) << c.name;
    }
}

TEST(Shortcuts, LiveBeforeRecordingAndTheMicNotice)
{
    LiveFixture f;
    auto app = f.make();
    test::FakeFrameUi ui;
    ui.ctrl = ui.shift = true;
    // The recording key is listed first on purpose. Handled in that order, the first call would
    // start a recording without outputs; the expected calls show live starting the pipeline and
    // the recording joining it.
    ui.presses = {{Key::R}, {Key::L}};
    handle_shortcuts(*app, ui);
    EXPECT_EQ(f.pipeline->calls, (std::vector<std::string> {"start primary=1 secondary=0 recording=false",
                                                             "start_recording"}));

    app->notice.saved_recording_path = "/v/a.mp4";
    ui.shift = false;
    ui.presses = {{Key::M}};
    handle_shortcuts(*app, ui);
    EXPECT_EQ(app->notice.text, "Microfono silenciado (Ctrl+M).");
    EXPECT_EQ(app->notice.color, notice_color::information);
    // The same key press is handled a second time as a new frame, so it switches the microphone
    // back on.
    handle_shortcuts(*app, ui);
    EXPECT_EQ(app->notice.text, "Microfono activado (Ctrl+M).");
    // Mute notices change the text and colour only; the path of the last saved file has to survive
    // them.
    EXPECT_EQ(app->notice.saved_recording_path, "/v/a.mp4");
}

// ---- Texts --------------------------------------------------------------------------------

TEST(LiveTexts, PillsTooltipsAndStatusLines)
{
    LiveFixture f;
    f.config.output.resolution = core::Resolution::P1080;
    f.config.destinations = {destination("Uno", "rtmp://h/app", "k"), destination("Dos", "rtmps://h/app", "k"),
                             destination("Sin", "rtmp://h/app", ""),
                             destination("Off", "rtmp://h/app", "k", CanvasOrientation::Horizontal16x9, false)};
    auto app = f.make();
    const auto t0 = app->services.clock->now();
    // Only destinations that are enabled and have a key are named, so "Sin" and "Off" are missing
    // from the list.
    EXPECT_EQ(live_button_tooltip(*app), "Salir en vivo hacia: Uno, Dos (Ctrl+Shift+L)");
    app->config.destinations.resize(0);
    EXPECT_EQ(live_button_tooltip(*app), "Activa al menos un destino con Stream Key en la barra derecha.");

    app->live_clock.state = LiveState::Live;
    app->live_clock.started_at = t0;
    app->live_clock.accumulated = 5s;
    // The time is the accumulated part plus the time since the start: 5 + 3720 = 3725 s, which is
    // 1 h, 2 min and 5 s.
    EXPECT_EQ(live_pill_text(*app, t0 + 3720s), "EN VIVO  01:02:05");
    // A moment before the start counts as no time at all, which leaves the 5 accumulated seconds
    // and never a negative clock.
    EXPECT_EQ(live_pill_text(*app, t0 - 10s), "EN VIVO  00:00:05");
    app->live_clock.started_at.reset();
    // Without a start time the pill shows the elapsed value alone and the 5 accumulated seconds
    // are not added. 360000 s are 100 hours, so the hours may grow past two digits and do not
    // wrap.
    app->live_clock.elapsed = 360000s;
    EXPECT_EQ(live_pill_text(*app, t0), "EN VIVO  100:00:00");
    // An empty handle is enough, as the texts depend on whether a pipeline is there and on the
    // status set by hand.
    app->pipeline.emplace();
    app->pipeline_status.state.kind = media::PipelineState::Kind::Connecting;
    EXPECT_EQ(live_pill_text(*app, t0), "CONECTANDO  100:00:00");
    EXPECT_TRUE(status_bar_text(*app).starts_with("Listo  |  ")) << status_bar_text(*app);

    app->recording_started_at = t0;
    app->pipeline_status.recording_bytes = 1572864;
    const RecPill pill = rec_pill(*app, t0 + 65s);
    EXPECT_EQ(pill.time + pill.size, "REC 00:01:05 · 1.5 MB");

    app->pipeline_status.state.kind = media::PipelineState::Kind::Running;
    app->pipeline_status.recording_path = "/v/a.mp4";
    app->pipeline_status.output_fps = 29.6f;
    // The canvas set below is the one the pipeline started with and must win over the configured
    // 1080p. The rate of 29.6 is shown as 30.
    app->pipeline_status.encoder_name = "libx264";
    // The recording started at 720p; the sidebar changed the setting since.
    app->live_controls.pipeline_canvas = core::ResolutionSize {1280, 720};
    EXPECT_EQ(status_bar_text(*app), "GRABANDO MP4  |  1280x720  |  30 fps  |  1.5 MB  |  libx264");

    // A single destination status is enough to turn the line from recording to live. The size then
    // counts bytes sent, so it reads 0.0 MB although 1.5 MB are recorded.
    app->pipeline_status.destinations.resize(1);
    app->pipeline_status.total_kbps = 2600;
    app->pipeline_status.bytes_sent = 0;
    EXPECT_EQ(status_bar_text(*app), "EN VIVO  |  2600 kbps  |  30 fps  |  0.0 MB  |  libx264");
    // The reduced bitrate is added at the end and does not replace the total of 2600 kbps.
    app->pipeline_status.abr_reduced = true;
    app->pipeline_status.video_kbps = 1800;
    EXPECT_EQ(status_bar_text(*app), "EN VIVO  |  2600 kbps  |  30 fps  |  0.0 MB  |  libx264  |  ABR 1800 kbps");
    app->pipeline.reset();
}

TEST(LiveTexts, CaptureAndCameraStatus)
{
    EXPECT_EQ(capture_status_text(platform::CaptureStarting {}, 0), "Iniciando captura...");
    EXPECT_EQ(capture_status_text(platform::CaptureActive {"Pantalla 1", 1920, 1080}, 59.7f),
              "Pantalla 1 (1920x1080 @ 60 fps)");
    // A long name is cut to 21 characters plus three dots: 30 letters become 24 characters, and
    // the size in brackets stays whole.
    EXPECT_EQ(capture_status_text(platform::CaptureActive {std::string(30, 'x'), 8, 8}, 0),
              std::string(21, 'x') + "... (8x8 @ 0 fps)");
    EXPECT_EQ(capture_status_text(platform::CaptureError {"sin pantalla"}, 0), "Captura: sin pantalla");
    EXPECT_EQ(camera_status_text(platform::CameraOff {}), "Apagada (LED off)");
    EXPECT_EQ(camera_status_text(platform::CameraStarting {}), "Iniciando...");
    EXPECT_EQ(camera_status_text(platform::CameraActive {}), "Activa");
    EXPECT_EQ(camera_status_text(platform::CameraNotFound {}), "No detectada");
    EXPECT_EQ(camera_status_text(platform::CameraError {"x"}), "Error");

    EXPECT_EQ(recording_folder("/v/grab/vintralume-1.mp4"), "/v/grab");
    // A bare file name has no folder part, so the current folder stands in for an empty path.
    EXPECT_EQ(recording_folder("a.mp4"), ".");
}

} // namespace
} // namespace vl::app
