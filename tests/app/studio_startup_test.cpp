/*
 * Covers the state the studio starts with and two jobs that touch its settings: saving the
 * configuration and placing the brand logo beside it. Most tests go through StudioFixture, whose
 * inventory and config must be filled in before make_app, because the app settles its device
 * indices, capture target and camera while it is being built. The save test works the other way
 * round and swaps save_config on the finished app. Time comes from the fixture's clock, so start
 * times can be compared exactly.
 */
#include "app/studio_app.hpp"
#include "base/log.hpp"
#include "studio_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace vl::app {
namespace {

// Builds an inventory from counts alone, each entry carrying its position as its index. best is
// stored unchecked, so inventory_of(0, 0, 1, 0) names GPU 0 as best although the list is empty, a
// case the repair has to survive.
platform::GpuInventory inventory_of(size_t gpus, size_t best, size_t monitors, size_t cameras)
{
    platform::GpuInventory inventory;
    for (size_t i = 0; i < gpus; ++i)
        inventory.gpus.push_back({"gpu", i, 0, platform::GpuVendor::Other, {}});
    inventory.best_gpu = best;
    for (size_t i = 0; i < monitors; ++i)
        inventory.monitors.push_back({"Monitor", "gpu", i, 1920, 1080, 0, 0});
    for (size_t i = 0; i < cameras; ++i)
        inventory.cameras.push_back({"cam", i});
    return inventory;
}

TEST(StudioStartup, RepairsStoredDeviceIndices)
{
    struct Case {
        uint64_t gpu, display, camera;
        platform::GpuInventory inventory;
        uint64_t want_gpu, want_display, want_camera;
    };
    // In the first row GPU 3 is not below the count of 2, so best_gpu 1 replaces it. In the third
    // row GPU 1 is valid and stays although the best is 0, while display 2 falls back to 0 because
    // there is one monitor.
    const Case cases[] = {
        {3, 0, 0, inventory_of(2, 1, 1, 0), 1, 0, 0},  // gpu beyond the list: the best one
        {3, 0, 0, inventory_of(0, 0, 1, 0), 0, 0, 0},  // no gpu at all: 0
        {1, 2, 0, inventory_of(2, 0, 1, 0), 1, 0, 0},  // display beyond one monitor: 0
        {0, 5, 4, inventory_of(0, 0, 0, 0), 0, 0, 4},  // no camera listed: the index stays
        {0, 0, 4, inventory_of(0, 0, 1, 2), 0, 0, 0},  // two cameras: back to the first
        {0, 1, 1, inventory_of(1, 0, 2, 2), 0, 1, 1},  // valid indices stay
    };
    for (const Case& c : cases) {
        core::OutputProfile output;
        output.selected_gpu_index = c.gpu;
        output.selected_display_index = c.display;
        output.selected_camera_index = c.camera;
        repair_device_indices(output, c.inventory);
        EXPECT_EQ(output.selected_gpu_index, c.want_gpu);
        EXPECT_EQ(output.selected_display_index, c.want_display);
        EXPECT_EQ(output.selected_camera_index, c.want_camera);
    }
}

TEST(StudioStartup, CaptureFollowsTheRepairedDisplayAndTheCameraStartsOnlyForAVisibleCameraSource)
{
    struct Case {
        const char* what;
        uint64_t active_scene;
        bool hide_cameras;
        bool started;
    };
    const Case cases[] = {
        {"active scene with a visible camera", 0, false, true},
        {"hidden camera only", 1, true, false},
        {"scene without a camera", 2, false, false},
        {"active scene beyond the list", 9, false, false},
    };
    for (const Case& c : cases) {
        test::StudioFixture fixture;
        // With one monitor the stored display 2 is out of range, so a capture target of display 0
        // shows that the repair ran before the target was chosen.
        fixture.inventory = inventory_of(0, 0, 1, 1);
        fixture.config.output.selected_display_index = 2;
        fixture.config.active_scene_index = c.active_scene;
        // Hidden in every scene, so the outcome does not depend on which scene is active.
        if (c.hide_cameras)
            for (auto& scene : fixture.config.scenes)
                for (auto& source : scene.sources)
                    if (source.kind == core::SourceKind::Camera)
                        source.visible = false;
        auto app = fixture.make_app();
        EXPECT_EQ(app->capture_target, platform::CaptureTarget(platform::DisplayTarget {0})) << c.what;
        // The worker and the field must agree from the start: update compares them and replaces
        // the worker when they differ.
        EXPECT_EQ(app->capture->target(), app->capture_target) << c.what;
        // A started worker leaves Off at once (Starting, then the device's own outcome).
        EXPECT_EQ(!std::holds_alternative<platform::CameraOff>(app->camera->status()), c.started) << c.what;
    }
}

TEST(StudioStartup, StartValues)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    EXPECT_EQ(app->updater.last_check, fixture.clock.now());
    EXPECT_TRUE(std::holds_alternative<update_state::Idle>(app->updater.state));
    // Starting from now makes the first preview wait a full interval.
    EXPECT_EQ(app->last_screen_preview_at, fixture.clock.now());
    EXPECT_EQ(app->last_camera_preview_at, fixture.clock.now());
    EXPECT_TRUE(app->exclude_from_capture);
    // Empty means not applied yet, which differs from an applied false; it makes the first update
    // issue the call.
    EXPECT_EQ(app->capture_exclusion_applied, std::nullopt);
    EXPECT_EQ(app->sidebar_tab, SidebarTab::Stream);
    EXPECT_FALSE(app->pipeline);
    EXPECT_EQ(app->pipeline_status.state.kind, media::PipelineState::Kind::Stopped);
    EXPECT_FALSE(app->notice.text);
    EXPECT_FALSE(app->destination_form.open);
    EXPECT_FALSE(app->destination_form.canvas);
    EXPECT_FALSE(app->cms_connect.open);
    EXPECT_TRUE(std::holds_alternative<preview_drag::Idle>(app->preview_drag));
    EXPECT_FALSE(app->live());
    EXPECT_FALSE(app->recording());
}

TEST(SettingsSave, AFailedSaveKeepsTheEditAndARunOfFailuresIsLoggedOnce)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    auto log = logger("vintralume_studio::studio_app");
    // Room for 16 lines, more than four saves can log at one line each, so none is pushed out
    // before the count.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    log->sinks().push_back(sink);

    // Each save's outcome in turn: two failures, a success, a failure.
    const std::vector<bool> outcomes {false, false, true, false};
    size_t call = 0;
    std::vector<std::string> written_names;
    // The name is noted before the outcome is chosen, so failed attempts are listed too. A fifth
    // call would throw from outcomes.at.
    app->services.save_config = [&](const core::StudioConfig& config) -> Status {
        written_names.push_back(config.scenes.at(0).name);
        if (outcomes.at(call++))
            return {};
        return fail("disco lleno");
    };
    for (size_t i = 0; i < outcomes.size(); ++i) {
        app->config.scenes.at(0).name = "Escena " + std::to_string(i);
        save_settings(*app);
    }
    // Takes the test's sink off again, since the logger is fetched by name and can outlive this
    // test.
    log->sinks().pop_back();

    // Every save wrote the edit made before it: a failure dropped nothing.
    EXPECT_EQ(written_names, (std::vector<std::string> {"Escena 0", "Escena 1", "Escena 2", "Escena 3"}));
    const std::vector<std::string> lines = sink->last_formatted();
    // Saves 0 and 1 fail as one run and give one line; save 2 succeeds and ends the run, so the
    // failure of save 3 logs again.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("No se pudieron guardar los ajustes: disco lleno"), std::string::npos) << line;
    EXPECT_TRUE(app->settings_save_failing);
}

TEST(BrandLogoFile, WrittenOnceBesideTheSettingsAndNeverReplaced)
{
    test::TempDir dir;
    // The test creates none of these folders, so the function has to make the way to brand itself.
    const auto config = dir.path() / "vintralume" / "studio" / "config.json";
    const std::string path = ensure_brand_logo_file(config);
    EXPECT_EQ(path, (dir.path() / "vintralume" / "studio" / "brand" / "logo-mark.png").string());
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stops here on a short file, before substr reads bytes 1 to 3; byte 0 of a PNG is not a
    // letter.
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");

    { std::ofstream(path, std::ios::trunc) << "otro"; }
    // The file now holds text that is no PNG, so keeping it means that its presence counts, not
    // its content.
    EXPECT_EQ(ensure_brand_logo_file(config), path);
    std::ifstream again(path);
    std::string kept((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "otro");
    // No temporary file is left behind.
    size_t entries = 0;
    // The iterator leaves out the dot entries, so the logo alone gives 1.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() / "vintralume" / "studio" / "brand"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

} // namespace
} // namespace vl::app
