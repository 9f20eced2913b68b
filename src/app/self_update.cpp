// The updater's record, what it reaches outside itself, and its two workers: starting them and
// their bodies. The window owns the busy flag: a worker never clears it, the frame that takes the
// worker's message (or finds its channel closed) does, so a result can never meet a flag still
// held by the worker that sent it (self_update_frame.cpp).

#include "app/self_update.hpp"

#include "app/studio_app.hpp"
#include "base/log.hpp"
#include "base/startup.hpp"
#include "base/thread.hpp"
#include "base/version.hpp"

namespace vl::app {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(self_update_log_target); }

// The body owns the channel's sending end: a body that is dropped unstarted, or a worker that
// throws, closes the channel, which the next frame handles.
void launch(StudioApp& app, std::string name, std::function<void()> body)
{
    // With workers switched off the body is destroyed unrun. The caller's own shared pointer still
    // keeps the sender alive, so the channel closes once the start function returns, and busy
    // stays set until a frame sees that.
    if (!app.services.updater_workers)
        return;
    // The name is moved into the launcher, so the warning needs its own copy.
    const std::string shown = name;
    if (auto started = app.services.updater.launch_worker(std::move(name), std::move(body)); !started)
        log()->warn("No se pudo iniciar {}: {}", shown, started.error().chain());
}

} // namespace

UpdaterServices::UpdaterServices()
    : launch_worker([](std::string name, std::function<void()> body) {
          return try_spawn_detached(std::move(name), std::move(body));
      }),
      check([](std::string_view version, const core::UpdaterSettings& settings) {
          return core::check_for_update(version, settings);
      }),
      stage([](const core::ReleaseManifest& manifest, const std::filesystem::path& executable,
               const core::DownloadProgress& progress, const core::UpdaterSettings& settings) {
          return core::stage_update(manifest, executable, progress, settings);
      }),
      executable_path([] { return vl::executable_path(); })
{
}

// Each record gets its own counters and busy flag, because the member initialisers allocate them
// anew.
UpdaterHandle new_updater(std::chrono::steady_clock::time_point now)
{
    UpdaterHandle updater;
    updater.last_check = now;
    return updater;
}

// ---- Starting the workers --------------------------------------------------------------------

void start_update_check(StudioApp& app, bool silent)
{
    UpdaterHandle& updater = app.updater;
    // Test and set in one step. Checks and downloads share this flag, so a start refused here
    // leaves the running worker's state, counters and channel untouched.
    if (updater.busy->exchange(true))
        return;
    // The time counts from the start of a check, manual or silent, and a refused start does not
    // move it.
    updater.last_check = app.services.clock->now();
    // The staged update must be moved out before Checking overwrites the variant that holds it.
    // From any other state an older kept one is dropped.
    if (auto* ready = std::get_if<update_state::Ready>(&updater.state))
        updater.kept_ready = std::move(*ready);
    else
        updater.kept_ready.reset();
    updater.hold_silent_download = false;
    updater.state = update_state::Checking {};

    auto [sender, receiver] = make_oneshot<UpdateWorkerMsg>();
    updater.results = std::move(receiver);
    // std::function needs a copyable callable, so the sender sits behind a shared pointer. The
    // body moves out of it and can therefore run only once.
    auto job = std::make_shared<OneShotSender<UpdateWorkerMsg>>(std::move(sender));
    // The checker and settings are captured as copies, so the worker never reads the application
    // state.
    launch(app, "zqk-update-check",
           [job, check = app.services.updater.check, settings = app.services.updater.settings, silent] {
               update_check_worker(std::move(*job), check, settings, silent);
           });
}

void start_update_download(StudioApp& app, core::ReleaseManifest manifest, bool silent, bool apply_when_ready)
{
    UpdaterHandle& updater = app.updater;
    if (updater.busy->exchange(true))
        return;
    updater.downloaded->store(0);
    updater.total->store(manifest.size_bytes);
    update_state::Downloading downloading;
    downloading.silent = silent;
    downloading.manifest = manifest;
    // A size of 0 means unknown and leaves the total empty, which shows as 0 percent. With
    // 50,000,000 bytes expected, 12,500,000 downloaded shows as 25.
    if (manifest.size_bytes != 0)
        downloading.total = manifest.size_bytes;
    updater.state = std::move(downloading);
    // A download the user asked for lifts any postponed banner; a silent one respects it.
    if (!silent)
        updater.dismissed_version.reset();
    updater.kept_ready.reset();

    auto [sender, receiver] = make_oneshot<UpdateWorkerMsg>();
    updater.results = std::move(receiver);
    auto results = std::make_shared<OneShotSender<UpdateWorkerMsg>>(std::move(sender));
    // The manifest is moved only now, after the state took its copy. Both counters are shared with
    // the record, so the worker's progress is visible to the frames.
    DownloadJob job {std::move(manifest), updater.downloaded, updater.total, silent, apply_when_ready};
    launch(app, "zqk-update-download",
           [results, job = std::move(job), services = app.services.updater] {
               update_download_worker(std::move(*results), job, services);
           });
}

void update_check_worker(OneShotSender<UpdateWorkerMsg> results, const UpdateChecker& check,
                         const core::UpdaterSettings& settings, bool silent)
{
    CheckFinished message;
    // Set before the outcome is known, so a failure carries it too.
    message.silent = silent;
    if (auto outcome = check(studio_version, settings))
        message.result = std::move(*outcome);
    else
        message.result = outcome.error().chain();
    std::move(results).send(std::move(message));
}

void update_download_worker(OneShotSender<UpdateWorkerMsg> results, const DownloadJob& job,
                            const UpdaterServices& services)
{
    DownloadFinished message;
    message.manifest = job.manifest;
    message.silent = job.silent;
    message.apply_when_ready = job.apply_when_ready;
    // Without an executable path staging is not attempted, and the error travels as an ordinary
    // result.
    auto executable = services.executable_path();
    if (!executable) {
        message.result = std::move(executable.error()).context("No se pudo ubicar el ejecutable actual").chain();
    } else {
        // These are raw pointers; the job's shared pointers keep both counters alive until staging
        // returns.
        const core::DownloadProgress progress {job.downloaded.get(), job.total.get(), std::nullopt};
        if (auto staged = services.stage(job.manifest, *executable, progress, services.settings))
            message.result = std::move(*staged);
        else
            message.result = staged.error().chain();
    }
    std::move(results).send(std::move(message));
}

} // namespace vl::app
