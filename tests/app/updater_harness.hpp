#pragma once
// A StudioApp whose updater workers are held by the test: the launcher records each thread and
// keeps its body until the test runs or drops it; the check and the staging answer what the
// test says; the clock is the fixture's manual clock.

#include "app/self_update.hpp"
#include "app/studio_app.hpp"
#include "studio_fixture.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vl::test {

inline core::ReleaseManifest test_manifest(std::string version = "1.0.4", std::string notes = "")
{
    core::ReleaseManifest manifest;
    manifest.version = std::move(version);
    manifest.url = "https://releases.example.test/vintralume-studio.exe";
    manifest.sha256 = std::string(64, 'a');
    manifest.size_bytes = 10'485'760;
    manifest.notes = std::move(notes);
    return manifest;
}

inline core::UpdateCheck available(core::ReleaseManifest manifest)
{
    core::UpdateCheck check;
    check.kind = core::UpdateCheck::Kind::Available;
    check.manifest = std::move(manifest);
    return check;
}

inline core::UpdateCheck up_to_date()
{
    core::UpdateCheck check;
    check.current_version = "1.0.3";
    check.latest_version = "1.0.3";
    return check;
}

struct UpdaterHarness {
    StudioFixture fixture;
    std::vector<std::string> launched;
    std::vector<std::function<void()>> held;
    bool launcher_fails = false;
    Result<core::UpdateCheck> check_answer = up_to_date();
    Result<std::filesystem::path> stage_answer = std::filesystem::path("/opt/vintralume/vintralume-studio.exe.new");
    std::filesystem::path executable = "/opt/vintralume/vintralume-studio.exe";
    std::unique_ptr<app::StudioApp> app;

    explicit UpdaterHarness(bool auto_update = false, std::function<void(app::StudioServices&)> adjust = {})
    {
        fixture.config.output.auto_update = false; // no start-up check: the tests start them
        app::StudioServices services = fixture.services();
        services.updater_workers = true;
        services.updater.launch_worker = [this](std::string name, std::function<void()> body) -> Status {
            launched.push_back(name);
            if (launcher_fails)
                return fail("No se pudo iniciar el hilo " + name);
            held.push_back(std::move(body));
            return {};
        };
        services.updater.check = [this](std::string_view, const core::UpdaterSettings&) { return check_answer; };
        services.updater.stage = [this](const core::ReleaseManifest&, const std::filesystem::path&,
                                        const core::DownloadProgress&, const core::UpdaterSettings&) {
            return stage_answer;
        };
        services.updater.executable_path = [this]() -> Result<std::filesystem::path> { return executable; };
        if (adjust)
            adjust(services);
        app = app::create_studio_app(std::move(services));
        app->config.output.auto_update = auto_update;
    }

    app::UpdaterHandle& updater() { return app->updater; }

    // Runs every held worker body on this thread (each sends its one message).
    void run_workers()
    {
        auto bodies = std::move(held);
        held.clear();
        for (auto& body : bodies)
            body();
    }
    // Drops the held bodies unrun: their channels close without a message.
    void drop_workers() { held.clear(); }

    // The three updater steps of a frame.
    void frame(bool live_or_recording = false)
    {
        app::update_download_progress(app->updater);
        app::handle_update_result(*app, live_or_recording);
        app::run_update_schedule(*app, live_or_recording);
    }
};

} // namespace vl::test
