// The sidebar's edits on a StudioApp with fake services: the manual clock gives the ids, the
// fake save counts every write of the settings.

#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "core/mp4_recorder.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <cmath>
#include <limits>

namespace vl::app {
namespace {

// Exercises the sidebar's decisions without drawing anything. An edit follows the path of a real
// frame: begin_layers_frame settles which scene is shown, the actions change the config and mark a
// shared SidebarEdits, and finish_sidebar_frame turns that mark into at most one save. Moves and
// removals are first left as requests in the LayersFrame and carried out by apply_layer_requests.
// Texts, clamps and presets are checked on local values, while the file picker test builds its own
// app per case because its answers come from another thread.
platform::MonitorInfo monitor(std::string label, size_t index, uint32_t width = 0, uint32_t height = 0)
{
    platform::MonitorInfo m;
    m.label = std::move(label);
    m.index = index;
    m.width = width;
    m.height = height;
    return m;
}

// The test framework builds a new fixture for each test, so edits to scenes and save counts do not
// carry over.
class Sidebar : public testing::Test {
protected:
    Sidebar()
    {
        app = fixture.make_app();
        // Writes made while the app is being created are left out, so saves() counts just what the
        // test caused.
        saves_at_start = fixture.saves;
    }
    int saves() const { return fixture.saves - saves_at_start; }
    core::Scene& scene(size_t i) { return app->config.scenes.at(i); }
    // The clock is held still, so reading it after an edit gives the same milliseconds that the
    // edit put into its ids.
    int64_t wall_ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(fixture.clock.wall_now().time_since_epoch()).count();
    }

    // Must stay declared before app: the app's services hold pointers into the fixture, and
    // members are destroyed in reverse order.
    test::StudioFixture fixture;
    std::unique_ptr<StudioApp> app;
    int saves_at_start = 0;
};

// ---- Scenes ----------------------------------------------------------------------------------

TEST_F(Sidebar, AFourthSceneIsEscena4WithALockedFullCanvasLayerAndIsSavedOnce)
{
    ASSERT_EQ(app->config.scenes.size(), 3u);
    // Selects something first, so the empty selection checked below proves that adding a scene
    // clears it.
    app->selected_source = 0;
    SidebarEdits edits;
    LayersFrame frame = begin_layers_frame(app->config);
    add_scene(*app, frame, edits);
    finish_sidebar_frame(*app, edits);

    ASSERT_EQ(app->config.scenes.size(), 4u);
    const core::Scene& added = scene(3);
    const auto ms = std::to_string(wall_ms());
    EXPECT_EQ(added.id, "scene-" + ms);
    EXPECT_EQ(added.code, "CH 04");
    EXPECT_EQ(added.name, "Escena 4");
    ASSERT_EQ(added.sources.size(), 1u);
    const core::SourceItem& layer = added.sources[0];
    EXPECT_EQ(layer.id, "src-disp-" + ms);
    EXPECT_EQ(layer.name, "Monitor Principal (WGC)");
    EXPECT_EQ(layer.kind, core::SourceKind::DisplayCapture);
    EXPECT_TRUE(layer.visible);
    EXPECT_TRUE(layer.locked);
    EXPECT_EQ((std::array {layer.x, layer.y, layer.w, layer.h}), (std::array {0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(layer.text.empty());
    EXPECT_TRUE(layer.image_path.empty());
    EXPECT_EQ(app->config.active_scene_index, 3u);
    EXPECT_EQ(frame.scene_index, 3u);
    EXPECT_FALSE(app->selected_source);
    EXPECT_EQ(saves(), 1);
}

TEST_F(Sidebar, SixScenesHideTheAddButtonUntilADeleteInTheSameFrame)
{
    SidebarEdits edits;
    LayersFrame frame = begin_layers_frame(app->config);
    // The adds and the delete share one SidebarEdits, which is why the whole sequence ends in a
    // single save.
    while (can_add_scene(app->config))
        add_scene(*app, frame, edits);
    EXPECT_EQ(app->config.scenes.size(), max_scenes);
    EXPECT_EQ(scene(5).code, "CH 06");
    ASSERT_TRUE(can_delete_scene(app->config));
    delete_scene(*app, frame, edits);
    EXPECT_TRUE(can_add_scene(app->config)); // "+ Escena" is back at once
    finish_sidebar_frame(*app, edits);
    EXPECT_EQ(saves(), 1);

    app->config.scenes.resize(1);
    EXPECT_FALSE(can_delete_scene(app->config)); // one scene: no "Borrar"
}

TEST_F(Sidebar, DeletingAScene)
{
    struct Case {
        uint64_t active;
        size_t expected_index;
        std::string expected_name; // the scene shown afterwards
    };
    // The scene after the deleted one slides into its place, and deleting the last steps back:
    // from A, B, C, active 1 removes B and shows C at 1, while active 2 removes C and shows B.
    // Active 7 is first pulled back to 2, so it ends like active 2.
    for (const Case& c : {Case {2, 1, "B"}, Case {0, 0, "B"}, Case {1, 1, "C"}, Case {7, 1, "B"}}) {
        SCOPED_TRACE(c.active);
        // Refills the list that the previous case shortened; the names are set again because the
        // deletion shifted them.
        app->config.scenes.resize(3);
        scene(0).name = "A", scene(1).name = "B", scene(2).name = "C";
        app->config.active_scene_index = c.active;
        app->selected_source = 0;
        SidebarEdits edits;
        LayersFrame frame = begin_layers_frame(app->config);
        delete_scene(*app, frame, edits);
        EXPECT_EQ(frame.scene_index, c.expected_index);
        EXPECT_EQ(app->config.active_scene_index, c.expected_index);
        EXPECT_EQ(layers_scene(app->config, frame)->name, c.expected_name);
        EXPECT_FALSE(app->selected_source);
        EXPECT_TRUE(edits.changed);
    }
}

TEST_F(Sidebar, AnIndexPastTheListShowsTheLastSceneWithoutASave)
{
    // With three scenes, 9 becomes 2 in both the frame and the config. The correction does not
    // mark the edits, so merely opening the sidebar writes nothing.
    app->config.active_scene_index = 9;
    SidebarEdits edits;
    LayersFrame frame = begin_layers_frame(app->config);
    EXPECT_EQ(frame.scene_index, 2u);
    EXPECT_EQ(app->config.active_scene_index, 2u);
    finish_sidebar_frame(*app, edits);
    EXPECT_EQ(saves(), 0);

    app->config.scenes.clear();
    frame = begin_layers_frame(app->config);
    EXPECT_EQ(layers_scene(app->config, frame), nullptr);
    add_layer(*app, frame, NewLayer::Camera, {}, edits); // no scene: nothing to add to
    EXPECT_FALSE(edits.changed);
}

// ---- Layers ----------------------------------------------------------------------------------

TEST_F(Sidebar, NewLayersAreAppendedOnTopAndSelected)
{
    app->config.active_scene_index = 0;
    scene(0).sources.resize(2);
    SidebarEdits edits;
    LayersFrame frame = begin_layers_frame(app->config);
    add_layer(*app, frame, NewLayer::Camera, {}, edits);
    // Check this reference before the next add_layer, which grows the same list and may move its
    // elements.
    const core::SourceItem& camera = scene(0).sources.back();
    // The number in the id is the new layer's place counted from one: two layers exist, so the
    // camera gets 3, and the text and logo after it 4 and 5. The selection is the zero-based
    // index, here 2.
    EXPECT_EQ(camera.id, "src-cam-3");
    EXPECT_EQ(camera.name, "Camara PiP");
    EXPECT_EQ(camera.kind, core::SourceKind::Camera);
    // Position and size are fractions of the canvas: the camera ends at 0.72 + 0.25 = 0.97 in x
    // and 0.63 + 0.30 = 0.93 in y, inside the edges.
    EXPECT_EQ((std::array {camera.x, camera.y, camera.w, camera.h}), (std::array {0.72f, 0.63f, 0.25f, 0.30f}));
    EXPECT_TRUE(camera.visible);
    EXPECT_FALSE(camera.locked);
    EXPECT_EQ(app->selected_source, 2u);

    add_layer(*app, frame, NewLayer::Text, {}, edits);
    EXPECT_EQ(scene(0).sources.back().id, "src-txt-4");
    EXPECT_EQ(scene(0).sources.back().text, "EN VIVO - VINTRALUME");
    EXPECT_EQ(scene(0).sources.back().kind, core::SourceKind::TextOverlay);
    add_layer(*app, frame, NewLayer::Logo, "/cfg/brand/logo-mark.png", edits);
    EXPECT_EQ(scene(0).sources.back().id, "src-img-5");
    EXPECT_EQ(scene(0).sources.back().image_path, "/cfg/brand/logo-mark.png");
    EXPECT_EQ(scene(0).sources.back().kind, core::SourceKind::Image);
    EXPECT_EQ(app->selected_source, 4u);
    finish_sidebar_frame(*app, edits);
    EXPECT_EQ(saves(), 1); // three edits, one frame
}

TEST_F(Sidebar, OrderButtonsFollowThePositionInTheList)
{
    struct Case {
        size_t index, count;
        bool up, down, remove;
    };
    // "Up" means towards the end of the list, where layers are drawn on top, so index 0 of 3 can
    // go up but not down and index 2 the reverse. A scene's single layer cannot be removed.
    for (const Case& c : {Case {0, 1, false, false, false}, Case {0, 3, true, false, true}, Case {1, 3, true, true, true},
                          Case {2, 3, false, true, true}}) {
        const LayerOrderButtons b = layer_order_buttons(c.index, c.count);
        EXPECT_EQ((std::array {b.up, b.down, b.remove}), (std::array {c.up, c.down, c.remove}))
            << c.index << " of " << c.count;
    }
}

TEST_F(Sidebar, MoveAndRemoveAreCarriedOutAfterDrawingWithTheSelectionFollowing)
{
    app->config.active_scene_index = 0;
    auto& sources = scene(0).sources;
    sources.resize(3);
    sources[0].id = "a", sources[1].id = "b", sources[2].id = "c";
    auto ids = [&] {
        std::string out;
        for (const auto& s : sources)
            out += s.id;
        return out;
    };

    SidebarEdits edits;
    LayersFrame frame = begin_layers_frame(app->config);
    // A move holds the layer's index and a step: {0, +1} swaps a with b, giving "bac", and the
    // selection goes to index 1 with the moved layer.
    frame.move_request = LayersFrame::Move {0, +1}; // "Subir" on the first layer
    apply_layer_requests(*app, frame, edits);
    EXPECT_EQ(ids(), "bac");
    EXPECT_EQ(app->selected_source, 1u);
    EXPECT_TRUE(edits.changed);

    // Cleared so that the check below sees only the two out-of-range moves, which must neither
    // reorder nor ask for a save.
    edits = {};
    frame.move_request = LayersFrame::Move {2, +1}; // past the end: nothing
    apply_layer_requests(*app, frame, edits);
    frame.move_request = LayersFrame::Move {0, -1};
    apply_layer_requests(*app, frame, edits);
    EXPECT_EQ(ids(), "bac");
    EXPECT_FALSE(edits.changed);

    // Both requests are set to pin their order. Moving index 2 down turns "bac" into "bca", and
    // removing index 0 leaves "ca". Removing first would leave "ac", with no index 2 left to move.
    frame.move_request = LayersFrame::Move {2, -1};
    frame.remove_request = 0;
    apply_layer_requests(*app, frame, edits); // move first, then the remove
    EXPECT_EQ(ids(), "ca");
    EXPECT_FALSE(app->selected_source);
    finish_sidebar_frame(*app, edits);
    EXPECT_EQ(saves(), 1);
}

TEST_F(Sidebar, TabsAndSelectionAreNotSavedAndAjustesRelistsTheWindowsEveryTime)
{
    int listings = 0;
    // Replaced after the app was created, which works because the tab change calls whatever the
    // services hold at that moment.
    app->services.list_windows = [&](std::string_view own_title) {
        EXPECT_EQ(own_title, "vintralume studio");
        ++listings;
        return std::vector<platform::WindowEntry> {{"Editor", 7}};
    };
    app->windows.clear();
    select_sidebar_tab(*app, SidebarTab::Layers);
    EXPECT_EQ(listings, 0);
    select_sidebar_tab(*app, SidebarTab::Settings);
    // Choosing the tab that is already open lists the windows again, so the count reaches 2 and
    // the window list is replaced rather than extended.
    select_sidebar_tab(*app, SidebarTab::Settings);
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(app->windows.size(), 1u);
    select_layer(*app, 1);
    EXPECT_EQ(app->selected_source, 1u);
    EXPECT_EQ(saves(), 0);
}

// ---- Mixer -----------------------------------------------------------------------------------

TEST_F(Sidebar, GainsAreClampedIntoTheirChannelsRange)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(gain_slider_max(0), 250.0f);
    EXPECT_EQ(gain_slider_max(1), 150.0f);
    struct Case {
        size_t channel;
        float stored, expected;
        bool changed;
    };
    // The first channel goes up to 250 and the second up to 150, so a stored 300 ends differently
    // in each. A value exactly on the limit counts as unchanged. Infinity becomes the maximum and
    // NaN becomes 0, both reported as changes so that the repaired value can be saved.
    for (const Case& c : {Case {0, 300, 250, true}, Case {1, 300, 150, true}, Case {1, 120, 120, false},
                          Case {0, 250, 250, false}, Case {0, -5, 0, true}, Case {0, inf, 250, true},
                          Case {1, std::nanf(""), 0, true}}) {
        core::AudioChannel channel;
        channel.gain_percent = c.stored;
        EXPECT_EQ(clamp_gain(channel, c.channel), c.changed) << c.stored;
        EXPECT_EQ(channel.gain_percent, c.expected) << c.stored;
    }
}

TEST_F(Sidebar, GainTextAndMeter)
{
    EXPECT_EQ(gain_text(85.0f), "85%");
    // Rounded to the nearest whole percent, not cut: 84.6 shows as 85.
    EXPECT_EQ(gain_text(84.6f), "85%");
    // The warning colour starts above 105, not at it.
    EXPECT_EQ(gain_text_color(105.0f), palette::muted_text);
    EXPECT_EQ(gain_text_color(106.0f), palette::amber);
    EXPECT_STREQ(mute_button_text(false), "ON");
    EXPECT_STREQ(mute_button_text(true), "Mudo");

    // These pairs sit on either side of the limits: 0.65 is still green, 0.85 still amber.
    EXPECT_EQ(meter_color(0.65f), palette::green);
    EXPECT_EQ(meter_color(0.66f), palette::amber);
    EXPECT_EQ(meter_color(0.85f), palette::amber);
    EXPECT_EQ(meter_color(0.9f), palette::red);
    // The width is level times available width, 0.9 × 200 = 180, capped at the full 200. A result
    // of one point or less gives no bar, as with 0.005 × 200 = 1, and neither does NaN.
    EXPECT_EQ(meter_bar_width(0.9f, 200.0f), 180.0f);
    EXPECT_EQ(meter_bar_width(1.7f, 200.0f), 200.0f);
    EXPECT_EQ(meter_bar_width(0.005f, 200.0f), std::nullopt); // a 1-point bar: background only
    EXPECT_EQ(meter_bar_width(0.0f, 200.0f), std::nullopt);
    EXPECT_EQ(meter_bar_width(std::nanf(""), 200.0f), std::nullopt);
}

TEST_F(Sidebar, VideoBitrateIsClampedIntoTheSlidersRange)
{
    struct Case {
        uint32_t stored, expected;
    };
    // Values are held between 1000 and 30000, and the result is true only when the stored number
    // had to change.
    for (const Case& c : {Case {500, 1000}, Case {40000, 30000}, Case {8000, 8000}, Case {1000, 1000}}) {
        core::OutputProfile output;
        output.video_bitrate_kbps = c.stored;
        EXPECT_EQ(clamp_video_bitrate(output), c.stored != c.expected);
        EXPECT_EQ(output.video_bitrate_kbps, c.expected);
    }
}

// ---- Presets ---------------------------------------------------------------------------------

TEST_F(Sidebar, QualityPresets)
{
    EXPECT_EQ(std::string(quality_presets[0].label), "720p \u00b7 30 fps");
    EXPECT_EQ(std::string(quality_presets[2].label), "4K \u00b7 60 fps");
    core::OutputProfile output;
    output.resolution = core::Resolution::P720;
    output.fps = 30;
    EXPECT_TRUE(preset_selected(output, quality_presets[0]));
    // Applying a preset sets resolution, frame rate and bitrate, but preset_selected compares just
    // the first two. Changing the bitrate therefore keeps the row marked, while 25 fps matches no
    // preset at all.
    apply_preset(output, quality_presets[1]);
    EXPECT_EQ(output.resolution, core::Resolution::P1080);
    EXPECT_EQ(core::resolution_size(output.resolution).width, 1920u);
    EXPECT_EQ(output.fps, 60u);
    EXPECT_EQ(output.video_bitrate_kbps, 8000u);
    output.video_bitrate_kbps = 12345; // the bitrate slider keeps the row selected
    EXPECT_TRUE(preset_selected(output, quality_presets[1]));
    output.fps = 25;
    for (const auto& preset : quality_presets)
        EXPECT_FALSE(preset_selected(output, preset));
}

// ---- Combo texts -----------------------------------------------------------------------------

TEST_F(Sidebar, CaptureComboTexts)
{
    platform::GpuInventory inventory;
    inventory.monitors.push_back(monitor("Monitor 1 (screen)", 0, 1920, 1080));
    EXPECT_EQ(capture_combo_text(platform::DisplayTarget {0}, inventory), "Pantalla completa: Monitor 1 (screen)");
    // Index 2 is not in the inventory, so the text falls back to a number counted from one.
    EXPECT_EQ(capture_combo_text(platform::DisplayTarget {2}, inventory), "Monitor 3");
    EXPECT_EQ(monitor_entry_text(inventory.monitors[0]), "Pantalla: Monitor 1 (screen) (1920x1080)");

    // Forty characters exceed both limits: the list entry keeps 31 before the dots and the
    // narrower closed combo 23. The "Ventana: " prefix is not counted in either.
    const std::string title(40, 'w');
    const platform::WindowEntry window {title, 42};
    EXPECT_EQ(window_entry_text(window), "Ventana: " + std::string(31, 'w') + "...");
    EXPECT_EQ(capture_combo_text(platform::WindowTarget {title, 42}, inventory), "Ventana: " + std::string(23, 'w') + "...");
    // User text stands whole: no "##" cut, no "%" read as a format.
    EXPECT_EQ(window_entry_text({"ab##cd %s %n", 1}), "Ventana: ab##cd %s %n");
    EXPECT_TRUE(window_entry_selected(platform::WindowTarget {title, 42}, window));
    // The same title with another number is a different window, so two windows sharing a title are
    // not both marked.
    EXPECT_FALSE(window_entry_selected(platform::WindowTarget {title, 43}, window));
    EXPECT_FALSE(window_entry_selected(platform::DisplayTarget {0}, window));
}

TEST_F(Sidebar, ChoosingAWindowIsNotSavedButChoosingAMonitorIs)
{
    // Starts at 1 so the test can tell the choices apart: a window must leave the stored index
    // alone, and the monitor must then write 0.
    app->config.output.selected_display_index = 1;
    SidebarEdits edits;
    // Takes no SidebarEdits, so a window choice changes the current target but has no way to
    // request a save through it.
    choose_window(*app, {"Editor", 9});
    EXPECT_EQ(app->capture_target, (platform::CaptureTarget {platform::WindowTarget {"Editor", 9}}));
    EXPECT_EQ(app->config.output.selected_display_index, 1u);
    EXPECT_FALSE(edits.changed);
    finish_sidebar_frame(*app, edits);
    EXPECT_EQ(saves(), 0);

    const platform::MonitorInfo first = monitor("Monitor 1", 0);
    choose_monitor(*app, first, edits);
    EXPECT_EQ(app->capture_target, (platform::CaptureTarget {platform::DisplayTarget {0}}));
    EXPECT_EQ(app->config.output.selected_display_index, 0u);
    finish_sidebar_frame(*app, edits);
    EXPECT_EQ(saves(), 1);
}

TEST_F(Sidebar, CameraAndGpuComboTexts)
{
    platform::GpuInventory inventory;
    core::OutputProfile output;
    inventory.cameras.push_back({std::string(35, 'c'), 0});
    platform::GpuInfo gpu;
    gpu.name = "Radeon";
    gpu.vram_mb = 4096;
    inventory.gpus.push_back(gpu);
    EXPECT_EQ(camera_combo_text(output, inventory), std::string(27, 'c') + "...");
    EXPECT_EQ(gpu_combo_text(output, inventory), "Radeon");
    EXPECT_EQ(gpu_entry_text(inventory.gpus[0]), "Radeon (4096 MB)");
    // One camera and one GPU are listed, so index 3 is past the end and both combos show a fixed
    // text instead of reading outside the list.
    output.selected_camera_index = 3;
    output.selected_gpu_index = 3;
    EXPECT_EQ(camera_combo_text(output, inventory), "Camara 1");
    EXPECT_EQ(gpu_combo_text(output, inventory), "GPU");
}

// ---- Recordings folder and picked paths ------------------------------------------------------

TEST_F(Sidebar, RecordingsFolderFallsBackToTheDefaultWhenBlank)
{
    core::OutputProfile output;
    EXPECT_EQ(recordings_folder(output), core::default_recordings_dir());
    // Blanks at both ends are trimmed before the test for empty, so a setting of spaces and tabs
    // counts as unset.
    output.recording_dir = " \t ";
    EXPECT_EQ(recordings_folder(output), core::default_recordings_dir());
    output.recording_dir = "  /media/videos ";
    EXPECT_EQ(recordings_folder(output), std::filesystem::path("/media/videos"));
    // 51 characters in all; the first 33, slash included, are kept before the dots.
    output.recording_dir = "/" + std::string(50, 'd');
    EXPECT_EQ(recordings_folder_text(output), "/" + std::string(32, 'd') + "...");
}

TEST_F(Sidebar, APickedPathThatIsNotTextLeavesTheSettingUnchanged)
{
    core::SourceItem layer;
    layer.image_path = "/old.png";
    core::OutputProfile output;
    output.recording_dir = "/old";
    // No path stands for a cancelled dialog. In the other, \xe9 alone is not valid UTF-8, so the
    // path cannot be stored as text. Both must return false and keep the old value; the same name
    // with \xc3\xa9 is accepted below.
    for (const std::optional<std::filesystem::path>& picked :
         {std::optional<std::filesystem::path> {}, std::optional<std::filesystem::path> {"/fotos/caf\xe9.png"}}) {
        EXPECT_FALSE(apply_picked_image(layer, picked));
        EXPECT_FALSE(apply_picked_recordings_folder(output, picked));
    }
    EXPECT_EQ(layer.image_path, "/old.png");
    EXPECT_EQ(output.recording_dir, "/old");

    EXPECT_TRUE(apply_picked_image(layer, std::filesystem::path("/fotos/caf\xc3\xa9.png")));
    EXPECT_EQ(layer.image_path, "/fotos/caf\xc3\xa9.png");
    EXPECT_TRUE(apply_picked_recordings_folder(output, std::filesystem::path("/videos")));
    EXPECT_EQ(output.recording_dir, "/videos");
}

// The dialogs answer from a worker; the frame that receives the answer applies it.
TEST_F(Sidebar, APickerAnswerIsAppliedOnceByTheFrameThatReceivesIt)
{
    using Answer = std::optional<std::filesystem::path>;
    // What happens between the click and the answer: a plain reply, an exception inside the
    // dialog, or a change to the layer list while the dialog is open.
    enum class Then { Answer, Throw, RemoveLayer, ReorderLayers };
    struct Case {
        const char* what;
        PickerKind kind;
        Answer answer;
        Then then;
        bool applied;
    } cases[] = {
        {"a folder", PickerKind::RecordingsFolder, "/videos/Grabaciones.2024", Then::Answer, true},
        {"a cancelled folder dialog", PickerKind::RecordingsFolder, std::nullopt, Then::Answer, false},
        {"a dialog that throws", PickerKind::RecordingsFolder, "/x", Then::Throw, false},
        {"an image", PickerKind::Image, "/fotos/logo.png", Then::Answer, true},
        {"an image, layers reordered meanwhile", PickerKind::Image, "/fotos/logo.png", Then::ReorderLayers, true},
        {"an image for a layer deleted meanwhile", PickerKind::Image, "/fotos/logo.png", Then::RemoveLayer, false},
    };
    for (const Case& c : cases) {
        test::StudioFixture f;
        // Added before the app is created, because load_config hands the app a copy of this
        // config; later changes to it would not reach the app.
        f.config.scenes.at(0).sources.push_back(core::SourceItem {});
        core::SourceItem& image = f.config.scenes.at(0).sources.back();
        image.id = "src-imagen";
        image.kind = core::SourceKind::Image;
        image.image_path = "/old.png";
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        // The dialog blocks on the gate, so it is certain to be still running while the test
        // clicks again and changes the layers. A shared_future is used because the lambda is
        // copied into both picker services.
        auto dialog = [gate, c]() -> Answer {
            gate.wait();
            if (c.then == Then::Throw)
                throw std::runtime_error("zenity roto");
            return c.answer;
        };
        StudioServices services = f.services();
        services.pick_image_file = dialog;
        services.pick_recordings_folder = dialog;
        // This case does not go through make_app, which would have turned automatic updates off.
        // Setting it after services() still counts, since the config is read when load_config is
        // called.
        f.config.output.auto_update = false;
        auto app = create_studio_app(std::move(services));
        const int saves_before = f.saves;

        const auto start = [&] {
            if (c.kind == PickerKind::Image)
                start_image_picker(*app, 0, app->config.scenes[0].sources.back());
            else
                start_recordings_folder_picker(*app);
        };
        start();
        ASSERT_TRUE(picker_open(*app)) << c.what;
        start(); // a second click while it runs starts nothing
        // With the gate still closed there is no answer yet, so this call must return without
        // waiting and leave the picker open.
        handle_picker_answer(*app);
        EXPECT_TRUE(picker_open(*app)) << c.what;
        if (c.then == Then::RemoveLayer)
            app->config.scenes[0].sources.pop_back();
        // Brings the image layer from the end to the front. The answer must still reach it, so the
        // picker has to find its layer by id and not by the position it had at the click.
        if (c.then == Then::ReorderLayers)
            std::rotate(app->config.scenes[0].sources.begin(), app->config.scenes[0].sources.end() - 1,
                        app->config.scenes[0].sources.end());
        go.set_value();
        // Waits on real time, because the fixture's clock stands still, and gives up after 20 s so
        // that a lost answer fails the test instead of hanging it.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             picker_open(*app) && std::chrono::steady_clock::now() < deadline;)
            handle_picker_answer(*app);
        EXPECT_FALSE(picker_open(*app)) << c.what;
        // One more call after the answer was taken: it must do nothing, and a second application
        // would show as an extra save in the count below.
        handle_picker_answer(*app);

        const auto& sources = app->config.scenes[0].sources;
        const auto found = std::find_if(sources.begin(), sources.end(), [](const auto& s) { return s.id == "src-imagen"; });
        // A deleted layer reads as an empty path, which is what the expectation uses for an answer
        // that no longer has a layer.
        const std::string image_path = found == sources.end() ? "" : found->image_path;
        if (c.kind == PickerKind::Image)
            EXPECT_EQ(image_path, c.applied ? c.answer->string() : (found == sources.end() ? "" : "/old.png")) << c.what;
        else
            EXPECT_EQ(app->config.output.recording_dir, c.applied ? std::optional<std::string>(c.answer->string()) : std::nullopt)
                << c.what;
        // A cancelled, failed or orphaned answer must not write the settings; an applied one
        // writes them once.
        EXPECT_EQ(f.saves - saves_before, c.applied ? 1 : 0) << c.what;
    }
}

} // namespace
} // namespace vl::app
