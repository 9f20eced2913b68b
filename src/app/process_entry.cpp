/*
 * Finds the files an update left beside the program and deletes them. build_cleanup_list takes the
 * paths from the executable, removes a staged update at once and returns the old executable for
 * later. cleanup_update_leftovers then works through that list, retrying while a file cannot be
 * removed.
 */
#include "app/process_entry.hpp"

#include "core/updater.hpp"

#include <algorithm>
#include <system_error>

namespace vl::app {

namespace {
bool metadata_readable(const std::filesystem::path& path)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present.
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status);
}
} // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b)
{
    // Compares text only: "a/./b" equals "a/b", but links are not resolved and the disk is not
    // read.
    return a.lexically_normal() == b.lexically_normal();
}

std::vector<std::filesystem::path> build_cleanup_list(std::span<const std::string> args,
                                                      const std::optional<std::filesystem::path>& executable)
{
    std::vector<std::filesystem::path> list;
    std::optional<std::filesystem::path> flagged;
    // The program path comes first and is not scanned.
    for (size_t i = 1; i < args.size(); ++i) {
        // Only the first flag counts; without a value after it, nothing is flagged.
        if (args[i] == cleanup_old_flag) {
            if (i + 1 < args.size())
                flagged = std::filesystem::path(args[i + 1]);
            break;
        }
    }
    if (!executable)
        return list;

    const std::filesystem::path old_path = core::previous_executable_path(*executable);
    // The argument is accepted only when it names the path derived from the executable; any other
    // is ignored. The check below avoids listing the file twice.
    if (flagged && same_path(*flagged, old_path))
        list.push_back(*flagged);
    if (metadata_readable(old_path) &&
        std::none_of(list.begin(), list.end(), [&](const auto& p) { return same_path(p, old_path); }))
        list.push_back(old_path);

    const std::filesystem::path staged = core::staged_update_path(*executable);
    if (metadata_readable(staged)) {
        std::error_code ec;
        // One attempt, with failure ignored.
        std::filesystem::remove(staged, ec);
    }
    return list;
}

void cleanup_update_leftovers(const std::vector<std::filesystem::path>& paths, const Clock& clock)
{
    cleanup_update_leftovers(paths, clock, [](const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::remove(path, ec) && !ec;
    });
}

void cleanup_update_leftovers(const std::vector<std::filesystem::path>& paths, const Clock& clock,
                              const std::function<bool(const std::filesystem::path&)>& remove)
{
    for (const std::filesystem::path& path : paths) {
        // Up to 25 attempts with 150 ms pauses wait at most about 3.75 s per path. The status is
        // read anew each time, so a file that has vanished ends the loop.
        for (int attempt = 0; attempt < 25; ++attempt) {
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(path, ec);
            if (ec || !std::filesystem::exists(status))
                break;
            // Only a regular file is ours to delete.
            if (!std::filesystem::is_regular_file(status))
                break;
            if (remove(path))
                break;
            clock.sleep_for(std::chrono::milliseconds(150));
        }
    }
}

} // namespace vl::app
