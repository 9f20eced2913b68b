// The updater's three steps at the start of each frame: the download's progress, the worker's
// result (or its closed channel) and the schedule of automatic checks and downloads.

#include "app/self_update.hpp"

#include "app/studio_app.hpp"
#include "base/log.hpp"

#include <ctime>

namespace vl::app {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(self_update_log_target); }

std::string local_hours_minutes(std::chrono::system_clock::time_point when)
{
    // localtime_r fills the local variable instead of a buffer shared between threads. The text
    // needs six bytes with its terminator, as in 09:05, so 16 is enough.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local {};
    localtime_r(&seconds, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// A start time later than now gives nullopt rather than a negative duration, and check_due reads
// that as not due yet.
std::optional<std::chrono::steady_clock::duration> since(std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::time_point then)
{
    if (then > now)
        return std::nullopt;
    return now - then;
}

// The limit is inclusive: a check is due as soon as exactly update_check_interval has passed since
// last_check.
bool check_due(const StudioApp& app)
{
    const auto passed = since(app.services.clock->now(), app.updater.last_check);
    return passed && *passed >= update_check_interval;
}

} // namespace

void update_download_progress(UpdaterHandle& updater)
{
    auto* downloading = std::get_if<update_state::Downloading>(&updater.state);
    if (!downloading)
        return;
    // The counters are atomics held by the handle. Copying them into the state once per frame lets
    // the drawing code read plain values.
    downloading->downloaded = updater.downloaded->load();
    // A counter at 0 means the size isn't known yet, so whatever total the state already has is
    // kept.
    if (const uint64_t total = updater.total->load(); total != 0)
        downloading->total = total;
}

namespace {

// A worker that ended without a word: back to where the user can act again.
void handle_closed_channel(UpdaterHandle& updater)
{
    // A check that began from Ready goes back to that staged update; one that had nothing staged
    // goes back to Idle.
    if (std::holds_alternative<update_state::Checking>(updater.state)) {
        if (updater.kept_ready)
            updater.state = std::move(*updater.kept_ready);
        else
            updater.state = update_state::Idle {};
    } else if (auto* downloading = std::get_if<update_state::Downloading>(&updater.state)) {
        // Whatever ended it may end the next one too: no automatic retry before the next check.
        updater.hold_silent_download = true;
        // The new Available value takes the manifest before the assignment destroys the
        // Downloading state that owns it.
        updater.state = update_state::Available {std::move(downloading->manifest)};
    }
    // Moving out of the optional's value leaves the optional engaged, so it has to be emptied
    // explicitly.
    updater.kept_ready.reset();
}

void handle_check(StudioApp& app, CheckFinished message, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    // Taking the staged update out at the start leaves kept_ready empty on every return below;
    // from here on only kept decides whether to go back to it.
    std::optional<update_state::Ready> kept = std::exchange(updater.kept_ready, std::nullopt);

    if (auto* error = std::get_if<std::string>(&message.result)) {
        // While an update is staged, even a failed check that the user asked for is only logged,
        // because the state returns to Ready instead of showing the error.
        if (message.silent || kept)
            log()->info("Auto-updater check omitido: {}", *error);
        if (kept)
            updater.state = std::move(*kept);
        else if (message.silent)
            updater.state = update_state::Idle {};
        else
            updater.state = update_state::Error {std::move(*error)};
        return;
    }
    core::UpdateCheck& check = std::get<core::UpdateCheck>(message.result);
    // Versions are compared after parsing, not as text. With 1.4.0 staged and 1.4.0 found, the
    // result is false and the staged file is used again instead of being downloaded a second time.
    const bool newer_than_kept =
        check.kind == core::UpdateCheck::Kind::Available &&
        (!kept || core::parse_version(check.manifest.version) > core::parse_version(kept->manifest.version));
    if (kept && !newer_than_kept) {
        updater.state = std::move(*kept);
        return;
    }
    // Reached only with nothing staged, since a kept update has already been restored above.
    if (check.kind == core::UpdateCheck::Kind::UpToDate) {
        updater.state = update_state::UpToDate {local_hours_minutes(app.services.clock->wall_now())};
        return;
    }
    // The manifest is copied here because the download call below moves it away. During a
    // broadcast or recording the state stays Available, and run_update_schedule can start the
    // download once that ends.
    updater.state = update_state::Available {check.manifest};
    if (app.config.output.auto_update && !live_or_recording)
        start_update_download(app, std::move(check.manifest), true, false);
}

void handle_download(StudioApp& app, DownloadFinished message, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    if (auto* staged = std::get_if<std::filesystem::path>(&message.result)) {
        // Ready has to be set before apply_update_and_restart is called, as that function reads
        // the manifest and the staged path from the state. If the app is live or recording, the
        // update simply waits in Ready.
        updater.state = update_state::Ready {std::move(message.manifest), std::move(*staged)};
        if (message.apply_when_ready && !live_or_recording)
            apply_update_and_restart(app);
        return;
    }
    std::string& error = std::get<std::string>(message.result);
    if (message.silent) {
        log()->warn("Descarga automatica en segundo plano omitida: {}", error);
        updater.state = update_state::Available {std::move(message.manifest)};
        // Without this hold, run_update_schedule would find Available on its next run and start
        // the same failing download again.
        updater.hold_silent_download = true;
    } else {
        updater.state = update_state::Error {std::move(error)};
    }
}

} // namespace

void handle_update_result(StudioApp& app, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    if (!updater.results)
        return;
    OneShotPoll<UpdateWorkerMsg> poll = updater.results->try_receive();
    if (poll.status == OneShotStatus::Pending)
        return;
    // The channel and the busy flag are cleared before the result is handled, because handle_check
    // may start a download straight away. The message is already in poll, so dropping the receiver
    // loses nothing.
    updater.results.reset();
    updater.busy->store(false);
    // A poll that is no longer pending but carries no value means the worker ended without
    // sending.
    if (!poll.value) {
        handle_closed_channel(updater);
        return;
    }
    if (auto* check = std::get_if<CheckFinished>(&*poll.value))
        handle_check(app, std::move(*check), live_or_recording);
    else
        handle_download(app, std::get<DownloadFinished>(std::move(*poll.value)), live_or_recording);
}

// Nothing automatic starts with auto_update off, during a broadcast or recording, or while a
// worker is busy.
void run_update_schedule(StudioApp& app, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    if (!app.config.output.auto_update || live_or_recording || updater.busy->load())
        return;
    // An offered version is downloaded at once unless an earlier automatic attempt failed. In that
    // case the next step is a new check, and only when the interval has passed.
    if (auto* available = std::get_if<update_state::Available>(&updater.state)) {
        if (!updater.hold_silent_download)
            start_update_download(app, available->manifest, true, false);
        else if (check_due(app))
            start_update_check(app, true);
        return;
    }
    // Error is among these states, so a failure is followed by another automatic check after the
    // interval. Ready is not, so a staged update isn't disturbed by the schedule.
    const bool checks = std::holds_alternative<update_state::Idle>(updater.state) ||
                        std::holds_alternative<update_state::UpToDate>(updater.state) ||
                        std::holds_alternative<update_state::Error>(updater.state);
    if (checks && check_due(app))
        start_update_check(app, true);
}

} // namespace vl::app
