// The updater's UI side. The window owns the busy flag: a worker never clears it, the frame that
// takes the worker's message (or finds its channel closed) does, so a result can never meet a
// flag still held by the worker that sent it.

#include "app/self_update.hpp"

#include "app/process_entry.hpp"
#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "base/log.hpp"
#include "base/process_spawn.hpp"
#include "base/startup.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/version.hpp"
#include "core/updater_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace vl::app {

namespace {

std::shared_ptr<spdlog::logger> log() { return vl::logger("vintralume_studio::self_update"); }

// Gives the local wall time as, for example, "09:05". localtime_r fills the caller's own struct
// instead of a shared static one, and the five characters plus the terminator fit well within the
// 16-byte buffer.
std::string local_hours_minutes(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local {};
    localtime_r(&seconds, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// Tells whether something exists under this name. symlink_status does not follow links, so a
// dangling symbolic link counts as present; a missing path or a failed query gives false.
bool metadata_readable(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// The body owns the channel's sending end: a body that is dropped unstarted, or a worker that
// throws, closes the channel, which the next frame handles.
void launch(StudioApp& app, std::string name, std::function<void()> body)
{
    // With workers switched off the body is dropped here, which closes its channel. The caller has
    // already set busy, so the next handle_update_result is what releases it.
    if (!app.services.updater_workers)
        return;
    // The name is moved into the launcher on the next line, so the warning needs its own copy.
    const std::string shown = name;
    if (auto started = app.services.updater.launch_worker(std::move(name), std::move(body)); !started)
        log()->warn("No se pudo iniciar {}: {}", shown, started.error().chain());
}

// Time elapsed between two steady clock readings, or nothing when `then` lies after `now`, so
// callers never see a negative duration.
std::optional<std::chrono::steady_clock::duration> since(std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::time_point then)
{
    if (then > now)
        return std::nullopt;
    return now - then;
}

// True once a full interval has passed since last_check: with 14,400 seconds, a check at second
// 1,000 makes the next one due from second 15,400. A last_check in the future counts as not due.
bool check_due(const StudioApp& app)
{
    const auto passed = since(app.services.clock->now(), app.updater.last_check);
    return passed && *passed >= update_check_interval;
}

} // namespace

SwapSystem system_swap()
{
    SwapSystem system;
    system.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        // errno is read only when the call has failed, because a successful call leaves an
        // unspecified value there.
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    // Unlike rename, link refuses a destination that already exists, which is why
    // apply_staged_update removes the previous ".exe.old" before calling it.
    system.link = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    system.relaunch = [](const std::filesystem::path& executable, std::span<const std::string> argv) {
        return spawn_relaunch(executable, argv);
    };
    return system;
}

// Wraps the production functions in replaceable callables. `swap` is not listed because its member
// initialiser fills it. The download worker receives a copy of this whole object, so whatever is
// stored here must be copyable and usable from another thread.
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

// Starting last_check at `now` makes run_update_schedule wait a whole interval before its first
// check; an earlier check has to be started explicitly through start_update_check.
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
    // exchange tests and takes the flag in one step. If it was already set, a worker's result is
    // still outstanding and nothing may be changed: replacing `results` now would lose that
    // worker's message.
    if (updater.busy->exchange(true))
        return;
    // The time is taken when the check starts, not when it succeeds, so a failed check also waits
    // a full interval before the schedule repeats it.
    updater.last_check = app.services.clock->now();
    // A staged update must be moved out before the state becomes Checking, or its path would be
    // lost. handle_check, handle_closed_channel and apply_update_on_exit look for it in
    // kept_ready.
    if (auto* ready = std::get_if<update_state::Ready>(&updater.state))
        updater.kept_ready = std::move(*ready);
    else
        updater.kept_ready.reset();
    // A new check ends the pause left by a failed silent download, so a version it finds may be
    // downloaded automatically again.
    updater.hold_silent_download = false;
    updater.state = update_state::Checking {};

    auto [sender, receiver] = make_oneshot<UpdateWorkerMsg>();
    updater.results = std::move(receiver);
    // std::function needs a copyable closure. Behind a shared_ptr the one sender can be held by
    // copies of the closure, and the channel closes when the last holder is gone.
    auto job = std::make_shared<OneShotSender<UpdateWorkerMsg>>(std::move(sender));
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
    // The counters are shared with the worker, so they are reset before it is launched; otherwise
    // the first frames would show the previous download's progress. A total of 0 stands for an
    // unknown size.
    updater.downloaded->store(0);
    updater.total->store(manifest.size_bytes);
    update_state::Downloading downloading;
    downloading.silent = silent;
    downloading.manifest = manifest;
    if (manifest.size_bytes != 0)
        downloading.total = manifest.size_bytes;
    updater.state = std::move(downloading);
    // A download the user asked for lifts an earlier dismissal, so the Ready banner can appear for
    // that version. A silent download leaves the dismissal in force.
    if (!silent)
        updater.dismissed_version.reset();
    updater.kept_ready.reset();

    auto [sender, receiver] = make_oneshot<UpdateWorkerMsg>();
    updater.results = std::move(receiver);
    auto results = std::make_shared<OneShotSender<UpdateWorkerMsg>>(std::move(sender));
    // The manifest is moved only here, after its size and a copy for the state have been taken.
    // The job shares ownership of both counters, which keeps them alive for as long as the worker
    // runs.
    DownloadJob job {std::move(manifest), updater.downloaded, updater.total, silent, apply_when_ready};
    launch(app, "zqk-update-download",
           [results, job = std::move(job), services = app.services.updater] {
               update_download_worker(std::move(*results), job, services);
           });
}

// Runs on the worker thread and touches nothing but its arguments. Success and failure both end in
// one send; the type stored in `result` (UpdateCheck or text) tells handle_check which it was.
void update_check_worker(OneShotSender<UpdateWorkerMsg> results, const UpdateChecker& check,
                         const core::UpdaterSettings& settings, bool silent)
{
    CheckFinished message;
    message.silent = silent;
    if (auto outcome = check(studio_version, settings))
        message.result = std::move(*outcome);
    else
        message.result = outcome.error().chain();
    std::move(results).send(std::move(message));
}

// Runs on the worker thread. The manifest and both flags travel back in the message, so
// handle_download can decide what to do without relying on the state the window holds by then.
void update_download_worker(OneShotSender<UpdateWorkerMsg> results, const DownloadJob& job,
                            const UpdaterServices& services)
{
    DownloadFinished message;
    message.manifest = job.manifest;
    message.silent = job.silent;
    message.apply_when_ready = job.apply_when_ready;
    auto executable = services.executable_path();
    if (!executable) {
        message.result = std::move(executable.error()).context("No se pudo ubicar el ejecutable actual").chain();
    } else {
        // Staging gets raw pointers to the counters. They stay valid during the call because `job`
        // owns a share of both.
        const core::DownloadProgress progress {job.downloaded.get(), job.total.get(), std::nullopt};
        if (auto staged = services.stage(job.manifest, *executable, progress, services.settings))
            message.result = std::move(*staged);
        else
            message.result = staged.error().chain();
    }
    std::move(results).send(std::move(message));
}

// ---- Each frame ------------------------------------------------------------------------------

void update_download_progress(UpdaterHandle& updater)
{
    // Copies the worker's atomic counters into the plain state that the window draws. In any other
    // state the counters are left over from an earlier download and are ignored.
    auto* downloading = std::get_if<update_state::Downloading>(&updater.state);
    if (!downloading)
        return;
    downloading->downloaded = updater.downloaded->load();
    // Zero means the size is not known, so a total already taken from the manifest is kept rather
    // than erased.
    if (const uint64_t total = updater.total->load(); total != 0)
        downloading->total = total;
}

namespace {

// A worker that ended without a word: back to where the user can act again.
void handle_closed_channel(UpdaterHandle& updater)
{
    // An interrupted check returns to the staged update it started from, or to Idle when there was
    // none. No error is shown in either case.
    if (std::holds_alternative<update_state::Checking>(updater.state)) {
        if (updater.kept_ready)
            updater.state = std::move(*updater.kept_ready);
        else
            updater.state = update_state::Idle {};
    } else if (auto* downloading = std::get_if<update_state::Downloading>(&updater.state)) {
        // Whatever ended it may end the next one too: no automatic retry before the next check.
        updater.hold_silent_download = true;
        // The new Available value is built from the manifest before the assignment destroys the
        // Downloading state that `downloading` points into.
        updater.state = update_state::Available {std::move(downloading->manifest)};
    }
    // Moving from an optional's value leaves the optional engaged, so it has to be emptied
    // explicitly or a stale entry would remain.
    updater.kept_ready.reset();
}

// Settles the state after a check. A staged update gives way only to a newer version; without one,
// the outcome becomes UpToDate, Available, Error, or Idle when a silent check failed.
void handle_check(StudioApp& app, CheckFinished message, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    std::optional<update_state::Ready> kept = std::exchange(updater.kept_ready, std::nullopt);

    if (auto* error = std::get_if<std::string>(&message.result)) {
        if (message.silent || kept)
            log()->info("Auto-updater check omitido: {}", *error);
        // With an update already staged, even a check the user asked for hides its failure: Ready
        // comes back and the error goes only to the log. Otherwise a silent failure returns to
        // Idle and a requested one is shown.
        if (kept)
            updater.state = std::move(*kept);
        else if (message.silent)
            updater.state = update_state::Idle {};
        else
            updater.state = update_state::Error {std::move(*error)};
        return;
    }
    core::UpdateCheck& check = std::get<core::UpdateCheck>(message.result);
    // Example: with 1.4.0 staged, finding 1.4.0 again or no update at all restores Ready, while
    // finding 1.5.0 makes this true and the staged 1.4.0 is let go. With nothing staged, any
    // available version counts as newer.
    const bool newer_than_kept =
        check.kind == core::UpdateCheck::Kind::Available &&
        (!kept || core::parse_version(check.manifest.version) > core::parse_version(kept->manifest.version));
    if (kept && !newer_than_kept) {
        updater.state = std::move(*kept);
        return;
    }
    if (check.kind == core::UpdateCheck::Kind::UpToDate) {
        updater.state = update_state::UpToDate {local_hours_minutes(app.services.clock->wall_now())};
        return;
    }
    // The state gets a copy because the manifest is moved into the download just below. If that
    // download does not start, Available remains and run_update_schedule can start it on a later
    // frame.
    updater.state = update_state::Available {check.manifest};
    if (app.config.output.auto_update && !live_or_recording)
        start_update_download(app, std::move(check.manifest), true, false);
}

// Settles the state after a download. Success always passes through Ready, because
// apply_update_and_restart works from that state.
void handle_download(StudioApp& app, DownloadFinished message, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    if (auto* staged = std::get_if<std::filesystem::path>(&message.result)) {
        updater.state = update_state::Ready {std::move(message.manifest), std::move(*staged)};
        // The live flag is tested again because a stream or recording may have begun during the
        // download. The update then stays Ready, to be restarted later or applied at close.
        if (message.apply_when_ready && !live_or_recording)
            apply_update_and_restart(app);
        return;
    }
    std::string& error = std::get<std::string>(message.result);
    // A failed silent download goes back to Available, so the user can still install by hand. The
    // hold is what stops run_update_schedule from starting the same download again on the next
    // frame.
    if (message.silent) {
        log()->warn("Descarga automatica en segundo plano omitida: {}", error);
        updater.state = update_state::Available {std::move(message.manifest)};
        updater.hold_silent_download = true;
    } else {
        updater.state = update_state::Error {std::move(error)};
    }
}

} // namespace

// Polls without blocking, once per frame, and takes at most one result. It does nothing while no
// worker has been started or its message has not arrived.
void handle_update_result(StudioApp& app, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    if (!updater.results)
        return;
    OneShotPoll<UpdateWorkerMsg> poll = updater.results->try_receive();
    if (poll.status == OneShotStatus::Pending)
        return;
    // Both steps come before the handlers. handle_check may call start_update_download, which
    // returns at once while busy is set and installs a new receiver; resetting `results`
    // afterwards would throw that receiver away.
    updater.results.reset();
    updater.busy->store(false);
    // The poll is no longer pending yet carries no value, so the channel was closed without a
    // message.
    if (!poll.value) {
        handle_closed_channel(updater);
        return;
    }
    if (auto* check = std::get_if<CheckFinished>(&*poll.value))
        handle_check(app, std::move(*check), live_or_recording);
    else
        handle_download(app, std::get<DownloadFinished>(std::move(*poll.value)), live_or_recording);
}

// Starts automatic work and never interrupts the user: nothing begins while live or recording,
// with auto_update off, or while a worker's result is outstanding.
void run_update_schedule(StudioApp& app, bool live_or_recording)
{
    UpdaterHandle& updater = app.updater;
    if (!app.config.output.auto_update || live_or_recording || updater.busy->load())
        return;
    if (auto* available = std::get_if<update_state::Available>(&updater.state)) {
        // A version found while live starts downloading on the first frame after the stream ends.
        // After a failed silent download, a due check runs instead, and that check clears the
        // hold. The manifest is passed by value because the callee overwrites the state it comes
        // from.
        if (!updater.hold_silent_download)
            start_update_download(app, available->manifest, true, false);
        else if (check_due(app))
            start_update_check(app, true);
        return;
    }
    // Ready is left out on purpose: a staged update waits to be applied and is not rechecked by
    // the schedule. Error is included, so a failure shown to the user is retried after the
    // interval.
    const bool checks = std::holds_alternative<update_state::Idle>(updater.state) ||
                        std::holds_alternative<update_state::UpToDate>(updater.state) ||
                        std::holds_alternative<update_state::Error>(updater.state);
    if (checks && check_due(app))
        start_update_check(app, true);
}

// ---- Applying --------------------------------------------------------------------------------

namespace {

Error errno_error(int error, std::string context) { return Error::system(error).context(std::move(context)); }

// The rename is on disk only once the folder is.
void sync_folder(const std::filesystem::path& folder)
{
    // A bare file name has an empty parent path, which open would reject, so the current folder is
    // used. Failure is only logged: the rename has already happened and the update goes on.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        log()->warn("No se pudo sincronizar la carpeta {}: {}", path_text(folder), Error::system(errno).chain());
    if (fd >= 0)
        ::close(fd);
}

// The staged file still holds the verified release (another instance may have rewritten it).
Status verify_staged(const std::filesystem::path& staged, const core::ReleaseManifest& manifest)
{
    auto digest = core::sha256_file(staged);
    if (!digest)
        return fail(std::move(digest.error()).context("No se pudo colocar el nuevo ejecutable (revertido)"));
    // The manifest's text may carry surrounding blanks or capitals; it is normalised so the
    // comparison depends on the digits alone.
    const std::string expected = ascii_lower(trim_unicode_whitespace(manifest.sha256));
    if (digest->sha256_hex != expected)
        return fail(fmt::format("SHA-256 no coincide (descarga corrupta o alterada). Esperado {}, recibido {}",
                                expected.substr(0, 12), digest->sha256_hex.substr(0, 12)));
    // A manifest size of 0 means none was given, so only the hash decides.
    if (manifest.size_bytes != 0 && manifest.size_bytes != digest->bytes)
        return fail(fmt::format("Tamaño descargado ({} bytes) no coincide con manifiesto ({} bytes)", digest->bytes,
                                manifest.size_bytes));
    return {};
}

} // namespace

Status apply_staged_update(const std::filesystem::path& executable, const std::filesystem::path& staged, bool restart,
                           const core::ReleaseManifest& manifest, const SwapSystem& system)
{
    // Order matters throughout: verify, clear the old name, save the running version under it,
    // move the new file in, sync the folder, then relaunch. Until the save step the executable's
    // name is untouched.
    const std::filesystem::path old_path = core::previous_executable_path(executable);
    VL_TRY(verify_staged(staged, manifest));

    // link would fail on an existing ".exe.old", so a leftover is removed first. Should the
    // removal fail, link fails too and the rename fallback replaces the leftover instead.
    if (metadata_readable(old_path)) {
        std::error_code ignored;
        std::filesystem::remove(old_path, ignored);
    }
    // A hard link keeps the executable's name in place the whole time; where links are refused
    // the executable is moved aside instead.
    const bool linked = system.link(executable, old_path) == 0;
    if (!linked) {
        // A failure here needs no undo, since the executable still has its own name and the staged
        // file has not been used.
        if (const int error = system.rename(executable, old_path); error != 0)
            return fail(errno_error(error, "No se pudo mover la version anterior (.exe.old)"));
    }
    // rename replaces the destination in one step, so with the link in place the executable's name
    // goes straight from old to new. The old file's contents stay reachable through ".exe.old".
    if (const int error = system.rename(staged, executable); error != 0) {
        // The undo depends on how the old version was saved. With a link the executable never
        // moved, so only the extra name is dropped; otherwise the move back happens inside the
        // second condition, and success falls through to the clean-up below.
        if (linked) {
            ::unlink(old_path.c_str());
        } else if (const int revert_error = system.rename(old_path, executable); revert_error != 0) {
            // Neither version is under the executable's name: the staged file stays for another try.
            log()->error("No se pudo restaurar {}: {}", path_text(executable), Error::system(revert_error).chain());
            return fail(errno_error(error, "No se pudo colocar el nuevo ejecutable ni restaurar la version anterior "
                                           "(queda en .exe.old)"));
        }
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        return fail(errno_error(error, "No se pudo colocar el nuevo ejecutable (revertido)"));
    }
    sync_folder(executable.parent_path());

    // The child receives its own path as argv[0], then the flag and path that build_cleanup_list
    // reads to delete the old version. If the relaunch fails, the swap is not undone: the new
    // executable stays in place and the caller gets an error.
    if (restart) {
        const std::vector<std::string> argv {executable.string(), cleanup_old_flag, old_path.string()};
        if (auto child = system.relaunch(executable, argv); !child)
            return fail(std::move(child.error())
                            .context("Actualizacion aplicada, pero no se pudo relanzar la app automaticamente"));
    }
    return {};
}

void apply_update_and_restart(StudioApp& app)
{
    UpdaterHandle& updater = app.updater;
    const auto* ready = std::get_if<update_state::Ready>(&updater.state);
    if (!ready)
        return;
    // Copies are taken because `ready` points into updater.state, which is replaced further down.
    const core::ReleaseManifest manifest = ready->manifest;
    const std::filesystem::path staged = ready->staged_path;

    // The lambda gathers both ways to fail, locating the executable and swapping it, into one
    // Status with a single error path.
    Status applied = [&]() -> Status {
        auto executable = app.services.updater.executable_path();
        if (!executable)
            return fail(std::move(executable.error()).context("No se pudo ubicar el ejecutable actual"));
        return apply_staged_update(*executable, staged, true, manifest, app.services.updater.swap);
    }();
    if (!applied) {
        updater.state = update_state::Error {applied.error().chain()};
        return;
    }
    // `applied` keeps apply_update_on_exit from swapping a second time while the window closes.
    // The new process has already been started at this point.
    updater.applied = true;
    updater.state = update_state::Applying {manifest.version};
    updater.close_requested = true;
}

// Failures here are at most logged, since the window is closing and nobody would see an error
// state. Without a relaunch, the old version remains as ".exe.old" until a later start cleans it
// up.
void apply_update_on_exit(StudioApp& app)
{
    UpdaterHandle& updater = app.updater;
    if (updater.applied)
        return;
    // A check started from Ready still holds the staged update.
    const update_state::Ready* ready = std::get_if<update_state::Ready>(&updater.state);
    if (!ready && std::holds_alternative<update_state::Checking>(updater.state) && updater.kept_ready)
        ready = &*updater.kept_ready;
    // A staged file that has disappeared is not an error at close; the installed version simply
    // stays.
    if (!ready || !metadata_readable(ready->staged_path))
        return;
    auto executable = app.services.updater.executable_path();
    if (!executable)
        return;
    if (auto applied = apply_staged_update(*executable, ready->staged_path, false, ready->manifest,
                                           app.services.updater.swap);
        !applied) {
        log()->warn("No se pudo aplicar actualizacion al cerrar: {}", applied.error().chain());
        return;
    }
    updater.applied = true;
}

} // namespace vl::app

// ---- What the window shows -------------------------------------------------------------------

namespace vl::app {

namespace {

// The returned pointer refers into `state` and is valid only while that object lives unchanged.
// States without a manifest give null.
const core::ReleaseManifest* offered_manifest(const UpdateState& state)
{
    if (const auto* available = std::get_if<update_state::Available>(&state))
        return &available->manifest;
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return &downloading->manifest;
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return &ready->manifest;
    return nullptr;
}

std::string downloaded_mb(const update_state::Downloading& downloading)
{
    return format_mb(downloading.downloaded) + " MB" + update_total_part(downloading.total);
}

} // namespace

// Integer division rounds down, so 199 of 200 gives 19,900 / 200 = 99, and 100 appears only once
// everything has arrived. More bytes than the total are capped at 100.
uint64_t download_percent(uint64_t downloaded, std::optional<uint64_t> total)
{
    if (!total || *total == 0)
        return 0;
    // downloaded × 100 cannot overflow for any size the updater accepts; guard anyway.
    const uint64_t scaled = downloaded > UINT64_MAX / 100 ? UINT64_MAX : downloaded * 100;
    return std::min<uint64_t>(scaled / *total, 100);
}

// For example, 30 of 120 bytes gives 0.25. A missing or zero total returns early, which also
// avoids dividing by zero.
float download_fraction(uint64_t downloaded, std::optional<uint64_t> total)
{
    if (!total || *total == 0)
        return 0.0f;
    return std::min(static_cast<float>(downloaded) / static_cast<float>(*total), 1.0f);
}

// The limit covers the notes alone; the separator is added on top of it.
std::string update_notes_part(std::string_view notes, size_t max_chars)
{
    if (trim_unicode_whitespace(notes).empty())
        return {};
    return " — " + truncate_chars(notes, max_chars);
}

std::string update_total_part(std::optional<uint64_t> total)
{
    if (!total || *total == 0)
        return {};
    return fmt::format(" / {} MB", format_mb(*total));
}

// Ignores dismissed versions, so the header still offers an update whose banner was put off. A
// download at 30 of 120 bytes reads like "v1.4.0 · 25%". Other states return the default prompt,
// whose kind is None.
HeaderPrompt header_update_prompt(const UpdateState& state)
{
    if (const auto* available = std::get_if<update_state::Available>(&state)) {
        const std::string& notes = available->manifest.notes;
        return {HeaderPromptKind::Install, fmt::format("Actualizar v{}", available->manifest.version),
                notes.empty() ? std::string("Nueva version disponible") : notes};
    }
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return {HeaderPromptKind::Progress,
                fmt::format("v{} · {}%", downloading->manifest.version,
                            download_percent(downloading->downloaded, downloading->total)),
                {}};
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return {HeaderPromptKind::Restart, fmt::format("Reiniciar para v{}", ready->manifest.version),
                "Ya descargada y verificada. Clic para reiniciar ahora, o se aplicara sola al cerrar."};
    return {};
}

// A dismissal matches one exact version: after putting off 1.4.0, a 1.5.0 banner still appears.
// Available is hidden under auto_update, where the schedule downloads it unasked, and silent
// downloads show no banner. Progress of a requested download and Applying cannot be dismissed.
UpdateBanner visible_update_banner(const UpdateState& state, const std::optional<std::string>& dismissed_version,
                                   bool auto_update)
{
    auto dismissed = [&](const core::ReleaseManifest& manifest) {
        return dismissed_version && *dismissed_version == manifest.version;
    };
    if (const auto* available = std::get_if<update_state::Available>(&state))
        return !auto_update && !dismissed(available->manifest) ? UpdateBanner::Available : UpdateBanner::None;
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return downloading->silent ? UpdateBanner::None : UpdateBanner::Progress;
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return dismissed(ready->manifest) ? UpdateBanner::None : UpdateBanner::Ready;
    if (std::holds_alternative<update_state::Applying>(state))
        return UpdateBanner::Applying;
    return UpdateBanner::None;
}

// Depends on the state alone and gives text even when the banner is hidden, so
// visible_update_banner has to decide first whether it is drawn.
std::string update_banner_label(const UpdateState& state)
{
    if (const auto* available = std::get_if<update_state::Available>(&state))
        return fmt::format("Nueva version v{} disponible{}", available->manifest.version,
                           update_notes_part(available->manifest.notes, 70));
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return fmt::format("Descargando vintralume studio v{} ({}) — verificacion Ed25519 + SHA-256...",
                           downloading->manifest.version, downloaded_mb(*downloading));
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return fmt::format("v{} lista para instalar (tambien se aplicara sola al cerrar){}", ready->manifest.version,
                           update_notes_part(ready->manifest.notes, 65));
    if (const auto* applying = std::get_if<update_state::Applying>(&state))
        return fmt::format("Actualizacion v{} verificada. Reiniciando studio...", applying->version);
    return {};
}

std::string update_section_heading() { return fmt::format("Actualizaciones (v{})", studio_version); }

UpdateStatusLine update_status_line(const UpdateState& state)
{
    using namespace update_state;
    // The last branch serves Error. A new state without its own branch would land there and fail
    // to compile unless it had a `text` member.
    return std::visit(
        [](const auto& s) -> UpdateStatusLine {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Idle>)
                return {"Comprobacion automatica al iniciar y cada 4 horas.", 11.0f, palette::muted_text};
            else if constexpr (std::is_same_v<S, Checking>)
                return {"Buscando actualizaciones...", 11.0f, palette::amber};
            else if constexpr (std::is_same_v<S, UpToDate>)
                return {fmt::format("Estas al dia (revisado {}).", s.checked_at), 11.0f, palette::light_green};
            else if constexpr (std::is_same_v<S, Available>)
                return {fmt::format("Nueva version v{} disponible", s.manifest.version), 11.5f, palette::green};
            else if constexpr (std::is_same_v<S, Downloading>)
                return {fmt::format("Descargando v{} en segundo plano: {}", s.manifest.version, downloaded_mb(s)), 11.0f,
                        palette::amber};
            else if constexpr (std::is_same_v<S, Ready>)
                return {fmt::format("v{} lista (se aplicara sola al cerrar)", s.manifest.version), 11.5f,
                        palette::light_green};
            else if constexpr (std::is_same_v<S, Applying>)
                return {fmt::format("Aplicando v{} y reiniciando...", s.version), 11.0f, palette::light_green};
            else
                return {truncate_chars(s.text, 110), 10.5f, palette::red};
        },
        state);
}

std::optional<std::string> update_section_notes(const UpdateState& state)
{
    const auto* available = std::get_if<update_state::Available>(&state);
    if (!available || trim_unicode_whitespace(available->manifest.notes).empty())
        return std::nullopt;
    return truncate_chars(available->manifest.notes, 90);
}

// Checking stays enabled in Ready because start_update_check sets the staged update aside and can
// restore it.
bool update_check_enabled(const UpdateState& state)
{
    return !std::holds_alternative<update_state::Checking>(state) &&
           !std::holds_alternative<update_state::Downloading>(state) &&
           !std::holds_alternative<update_state::Applying>(state);
}

std::string_view update_refusal_text(UpdateControl control)
{
    switch (control) {
    case UpdateControl::HeaderInstall:
    case UpdateControl::BannerInstall: return "Deten la transmision o grabacion antes de instalar la actualizacion.";
    case UpdateControl::HeaderRestart:
    case UpdateControl::BannerRestart: return "Deten la transmision o grabacion antes de reiniciar Studio.";
    case UpdateControl::SectionInstall: return "Deten la transmision o grabacion antes de actualizar.";
    case UpdateControl::SectionRestart: return "Deten la transmision o grabacion antes de reiniciar.";
    }
    // Reached only with a value outside the enumerators, since the switch covers all of them.
    return {};
}

// Live and recording are read again at the press, independently of the flag passed to the frame
// steps. The refusal replaces the current notice and nothing else changes.
void press_update_control(StudioApp& app, UpdateControl control, const UpdateState& shown)
{
    if (app.live() || app.recording()) {
        app.notice.text = std::string(update_refusal_text(control));
        app.notice.color = palette::amber;
        return;
    }
    const bool install = control == UpdateControl::HeaderInstall || control == UpdateControl::BannerInstall ||
                         control == UpdateControl::SectionInstall;
    // Restart works on the application's current state, not on `shown`, and does nothing if that
    // is no longer Ready.
    if (!install) {
        apply_update_and_restart(app);
        return;
    }
    // The manifest comes from the drawn copy, so the version installed is the one the user saw.
    // The download is not silent and applies itself when ready; if a worker is already busy, the
    // press has no effect.
    if (const core::ReleaseManifest* manifest = offered_manifest(shown))
        start_update_download(app, *manifest, false, true);
}

void press_update_check(StudioApp& app)
{
    // Clearing the dismissal lets the banner return if the check finds the same version again. It
    // happens even when a busy worker keeps the check from starting.
    app.updater.dismissed_version.reset();
    start_update_check(app, false);
}

// One version is remembered at a time, so dismissing another replaces the earlier one.
void dismiss_update_version(StudioApp& app, const std::string& version) { app.updater.dismissed_version = version; }

} // namespace vl::app
