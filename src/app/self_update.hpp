#pragma once
// The self-updater on the UI side: its record in the application state, the state the window
// shows, the two workers it starts and what each frame does with their results; installing a
// staged update and the quiet install at close.
//
// Index (one source file per concern):
//   self_update.cpp        the record, its services, starting the workers and their bodies
//   self_update_frame.cpp  each frame: download progress, worker results, the schedule
//   self_update_apply.cpp  the swap of the executable, relaunch, the quiet install at close
//   self_update_view.cpp   what the window shows of the updater and what its controls do

#include "app/palette.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "core/update_manifest.hpp"
#include "core/updater.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

namespace vl::app {

struct StudioApp;

inline constexpr std::string_view self_update_log_target = "vintralume_studio::self_update";

namespace update_state {
struct Idle {};
struct Checking {};
struct UpToDate {
    std::string checked_at; // local "%H:%M"
};
struct Available {
    core::ReleaseManifest manifest;
};
struct Downloading {
    bool silent = false;
    uint64_t downloaded = 0;
    core::ReleaseManifest manifest;
    std::optional<uint64_t> total;
};
struct Ready {
    core::ReleaseManifest manifest;
    std::filesystem::path staged_path;
};
struct Applying {
    std::string version;
};
struct Error {
    std::string text;
};
} // namespace update_state

using UpdateState = std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                                 update_state::Available, update_state::Downloading, update_state::Ready,
                                 update_state::Applying, update_state::Error>;

// The one message a worker sends; an error is its whole chain as one text.
struct CheckFinished {
    std::variant<core::UpdateCheck, std::string> result;
    bool silent = false;
};
struct DownloadFinished {
    core::ReleaseManifest manifest;
    std::variant<std::filesystem::path, std::string> result;
    bool silent = false;
    bool apply_when_ready = false;
};
using UpdateWorkerMsg = std::variant<CheckFinished, DownloadFinished>;

struct UpdaterHandle {
    std::optional<OneShotReceiver<UpdateWorkerMsg>> results;
    std::optional<std::string> dismissed_version;
    std::chrono::steady_clock::time_point last_check {};
    UpdateState state = update_state::Idle {};
    std::shared_ptr<std::atomic<uint64_t>> downloaded = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> total = std::make_shared<std::atomic<uint64_t>>(0);
    // Taken when a worker starts and released on the UI thread when its message (or its closed
    // channel) arrives, so a result is never met with the flag still set.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    bool close_requested = false;
    bool applied = false;
    // The staged update a check started from Ready returns to unless it finds a newer version.
    std::optional<update_state::Ready> kept_ready;
    // A silent download failed: the next one waits for the next scheduled check.
    bool hold_silent_download = false;
};

// The system calls of the swap, injectable so tests can make one of them fail. rename and link
// return 0 or an errno value.
struct SwapSystem {
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> link;
    std::function<std::expected<pid_t, Error>(const std::filesystem::path& executable, std::span<const std::string> argv)>
        relaunch;
};
SwapSystem system_swap();

using WorkerLauncher = std::function<Status(std::string name, std::function<void()> body)>;
using UpdateChecker = std::function<Result<core::UpdateCheck>(std::string_view running_version,
                                                              const core::UpdaterSettings& settings)>;
using UpdateStager = std::function<Result<std::filesystem::path>(
    const core::ReleaseManifest& manifest, const std::filesystem::path& executable,
    const core::DownloadProgress& progress, const core::UpdaterSettings& settings)>;

// What the updater reaches outside itself; production values by default.
struct UpdaterServices {
    core::UpdaterSettings settings;
    WorkerLauncher launch_worker; // try_spawn_detached
    UpdateChecker check;          // core::check_for_update
    UpdateStager stage;           // core::stage_update
    std::function<Result<std::filesystem::path>()> executable_path;
    SwapSystem swap = system_swap();
    UpdaterServices();
};

// A fresh updater record: nothing received, Idle, `last_check` = now.
UpdaterHandle new_updater(std::chrono::steady_clock::time_point now);

void start_update_check(StudioApp& app, bool silent);
void start_update_download(StudioApp& app, core::ReleaseManifest manifest, bool silent, bool apply_when_ready);

// The bodies of "zqk-update-check" and "zqk-update-download": one message each, then done.
void update_check_worker(OneShotSender<UpdateWorkerMsg> results, const UpdateChecker& check,
                         const core::UpdaterSettings& settings, bool silent);
struct DownloadJob {
    core::ReleaseManifest manifest;
    std::shared_ptr<std::atomic<uint64_t>> downloaded;
    std::shared_ptr<std::atomic<uint64_t>> total;
    bool silent = false;
    bool apply_when_ready = false;
};
void update_download_worker(OneShotSender<UpdateWorkerMsg> results, const DownloadJob& job,
                            const UpdaterServices& services);

// The three updater steps at the start of each frame; `live_or_recording` is read once per frame.
void update_download_progress(UpdaterHandle& updater);
void handle_update_result(StudioApp& app, bool live_or_recording);
void run_update_schedule(StudioApp& app, bool live_or_recording);

// Seconds between automatic checks.
inline constexpr std::chrono::seconds update_check_interval {14'400};

// Puts the verified staged file in place of the executable (the old one kept as "exe.old") and,
// with `restart`, starts the new one with "--cleanup-old <old>". The staged file is hashed
// again against `manifest` first: nothing is swapped when it changed since it was verified.
Status apply_staged_update(const std::filesystem::path& executable, const std::filesystem::path& staged,
                           bool restart, const core::ReleaseManifest& manifest, const SwapSystem& system = system_swap());

// Installs a Ready update with a relaunch and asks the window to close.
void apply_update_and_restart(StudioApp& app);
// The quiet install when the window closes (after the pipeline is shut down).
void apply_update_on_exit(StudioApp& app);

// ---- What the window shows of the updater (drawn by ui/update_prompts.cpp) -------------------

// The chip's percent: downloaded × 100 / total (integer), at most 100; 0 without a total.
uint64_t download_percent(uint64_t downloaded, std::optional<uint64_t> total);
// The progress bar's fraction, at most 1; 0 without a total.
float download_fraction(uint64_t downloaded, std::optional<uint64_t> total);
// " — " and the untrimmed notes cut to `max_chars`, when the trimmed notes are not empty.
std::string update_notes_part(std::string_view notes, size_t max_chars);
// " / <total> MB" when a total is present and not zero.
std::string update_total_part(std::optional<uint64_t> total);

enum class HeaderPromptKind { None, Install, Progress, Restart };
struct HeaderPrompt {
    HeaderPromptKind kind = HeaderPromptKind::None;
    std::string caption;
    std::string tooltip; // buttons only
};
HeaderPrompt header_update_prompt(const UpdateState& state);

// The one banner above the notice bar this frame, if any.
enum class UpdateBanner { None, Available, Progress, Ready, Applying };
UpdateBanner visible_update_banner(const UpdateState& state, const std::optional<std::string>& dismissed_version,
                                   bool auto_update);
// The banner's label for the state (empty for a state that has no banner).
std::string update_banner_label(const UpdateState& state);

struct UpdateStatusLine {
    std::string text;
    float size = 11.0f;
    Rgba color;
};
std::string update_section_heading();
UpdateStatusLine update_status_line(const UpdateState& state);
// The notes under an offered version in the section (cut to 90), when not blank.
std::optional<std::string> update_section_notes(const UpdateState& state);
bool update_check_enabled(const UpdateState& state);

// The controls that install or restart; each is refused while live or recording.
enum class UpdateControl { HeaderInstall, BannerInstall, HeaderRestart, BannerRestart, SectionInstall, SectionRestart };
std::string_view update_refusal_text(UpdateControl control);
// Runs the control against the offered manifest of the drawn state copy, or puts its refusal in
// the notice (amber) while live or recording.
void press_update_control(StudioApp& app, UpdateControl control, const UpdateState& shown);
// "Buscar actualizaciones": clears the postponed version and checks now (not silent).
void press_update_check(StudioApp& app);
// "Luego" / "Al cerrar": the banner of this version is not shown again.
void dismiss_update_version(StudioApp& app, const std::string& version);

} // namespace vl::app
