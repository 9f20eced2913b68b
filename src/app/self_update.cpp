#include "app/self_update.hpp"

#include "app/studio_app.hpp"

namespace vl::app {

UpdaterHandle new_updater(std::chrono::steady_clock::time_point now)
{
    UpdaterHandle updater;
    updater.last_check = now;
    return updater;
}

void start_update_check(StudioApp&, bool) {}

void start_update_download(StudioApp&, core::ReleaseManifest, bool, bool) {}

void update_download_progress(UpdaterHandle& updater)
{
    auto* downloading = std::get_if<update_state::Downloading>(&updater.state);
    if (!downloading)
        return;
    downloading->downloaded = updater.downloaded->load();
    if (const uint64_t total = updater.total->load(); total != 0)
        downloading->total = total;
}

void handle_update_result(StudioApp&, bool) {}

void run_update_schedule(StudioApp&, bool) {}

void apply_update_and_restart(StudioApp&) {}

void apply_update_on_exit(StudioApp&) {}

} // namespace vl::app
