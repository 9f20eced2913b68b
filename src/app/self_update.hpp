#pragma once
// The self-updater on the UI side: its record in the application state, the state the window
// shows, the two workers it starts and what each frame does with their results; installing a
// staged update and the quiet install at close.

#include "base/oneshot.hpp"
#include "core/update_manifest.hpp"
#include "core/updater.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vl::app {

struct StudioApp;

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
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    bool close_requested = false;
    bool applied = false;
};

// A fresh updater record: nothing received, Idle, `last_check` = now.
UpdaterHandle new_updater(std::chrono::steady_clock::time_point now);

void start_update_check(StudioApp& app, bool silent);
void start_update_download(StudioApp& app, core::ReleaseManifest manifest, bool silent, bool apply_when_ready);

// The three updater steps at the start of each frame; `live_or_recording` is read once per frame.
void update_download_progress(UpdaterHandle& updater);
void handle_update_result(StudioApp& app, bool live_or_recording);
void run_update_schedule(StudioApp& app, bool live_or_recording);

// Installs a Ready update with a relaunch and asks the window to close.
void apply_update_and_restart(StudioApp& app);
// The quiet install when the window closes (after the pipeline is shut down).
void apply_update_on_exit(StudioApp& app);

} // namespace vl::app
