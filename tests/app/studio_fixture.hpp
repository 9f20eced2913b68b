#pragma once
// A StudioApp on fake services: no X server, camera or sound server; a clock the test moves;
// capture and camera frames written by the test straight into the handles' slots.

#include "app/studio_app.hpp"
#include "base/clock.hpp"
#include "platform/audio.hpp"
#include "support/manual_clock.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vl::test {

// Cameras that are listed but never deliver: a started worker keeps trying until stopped.
class SilentCameras final : public platform::CameraSystem {
public:
    explicit SilentCameras(size_t count) : count_(count) {}
    Result<std::vector<std::optional<std::string>>> list() override
    {
        return std::vector<std::optional<std::string>>(count_, std::string("Camara de prueba"));
    }
    Result<std::unique_ptr<platform::CameraDevice>> open(size_t) override { return fail("sin camara"); }

private:
    size_t count_;
};

struct StudioFixture {
    StudioFixture() { clock.hold_at(std::chrono::nanoseconds(0)); } // workers' sleeps never move it
    ManualClock clock;
    // The records behind the app's sound handle, which has no workers: the tests write the
    // levels and the status as the workers would.
    platform::AudioRecords audio = platform::AudioRecords::fresh();
    core::StudioConfig config = core::StudioConfig::defaults();
    platform::GpuInventory inventory;
    std::vector<bool> exclusion_calls;
    bool exclusion_succeeds = true;
    int saves = 0;

    app::StudioServices services()
    {
        app::StudioServices s;
        s.clock = &clock;
        s.inventory = [this] { return inventory; };
        s.list_windows = [](std::string_view) { return std::vector<platform::WindowEntry> {}; };
        s.load_config = [this] { return config; };
        s.save_config = [this](const core::StudioConfig&) -> Status {
            ++saves;
            return {};
        };
        s.config_path = [] { return std::filesystem::path("/nonexistent/vintralume/studio/config.json"); };
        // The worker ends at once; the test writes the frames into the slot itself.
        s.capture_opener = [](const platform::CaptureTarget&) -> Result<std::unique_ptr<platform::CaptureSource>> {
            return fail("sin pantalla en la prueba");
        };
        s.cameras = std::make_shared<SilentCameras>(inventory.cameras.size());
        s.start_audio = [this] { return platform::AudioCapture(audio); };
        s.set_capture_exclusion = [this](std::string_view, bool exclude) {
            exclusion_calls.push_back(exclude);
            return exclusion_succeeds;
        };
        s.pipeline_engine = nullptr;
        s.updater_workers = false;
        return s;
    }

    std::unique_ptr<app::StudioApp> make_app()
    {
        config.output.auto_update = false;
        return app::create_studio_app(services());
    }
};

// Publishes a frame of `width` × `height` into the capture slot.
inline void publish_screen_frame(app::StudioApp& app, uint64_t counter, uint32_t width, uint32_t height)
{
    auto slot = app.capture->slot();
    auto lock = slot->lock();
    lock->frame = platform::make_frame_buffer(std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 255));
    lock->frame_counter = counter;
    lock->width = width;
    lock->height = height;
    lock->source_width = width * 2;
    lock->source_height = height * 2;
}

} // namespace vl::test
