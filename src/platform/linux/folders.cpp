/*
 * Resolves the user's base folders from environment variables, falling back to fixed places under
 * HOME, and creates private folder chains. The lookups only compute paths and do not check that
 * the folders exist; without an absolute HOME or a specific override they return nothing. The
 * videos folder has one more source, user-dirs.dirs, which is itself found through config_home.
 */
#include "platform/folders.hpp"

#include "base/file_io.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

namespace vl::platform {

namespace {

// An unset, empty or relative value counts as absent, so a result never depends on the working
// directory.
std::optional<std::filesystem::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value && value[0] == '/')
        return std::filesystem::path(value);
    return std::nullopt;
}

// The XDG_VIDEOS_DIR line of user-dirs.dirs (the last one wins, as the shell would read it).
std::optional<std::filesystem::path> user_dirs_videos()
{
    auto config = config_home();
    if (!config)
        return std::nullopt;
    // A small regular file; a FIFO or device there must not block the caller.
    auto text = read_regular_file(*config / "user-dirs.dirs", true, 1 << 16);
    if (!text)
        return std::nullopt;
    const auto home = home_folder();
    constexpr std::string_view key = "XDG_VIDEOS_DIR=";
    std::optional<std::filesystem::path> videos;
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = trim_unicode_whitespace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (!line.starts_with(key))
            continue;
        line.remove_prefix(key.size());
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            line = line.substr(1, line.size() - 2);
        // With HOME at /home/user, "$HOME/Films" gives /home/user/Films. Values in other forms, or
        // $HOME ones without a home, leave an earlier match standing.
        if (line == "$HOME" && home)
            videos = *home;
        else if (line.starts_with("$HOME/") && home)
            videos = *home / std::string(line.substr(6));
        else if (line.starts_with('/'))
            videos = std::filesystem::path(std::string(line));
    }
    return videos;
}

} // namespace

std::optional<std::filesystem::path> home_folder() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> config_home()
{
    if (auto config = absolute_env("XDG_CONFIG_HOME"))
        return config;
    if (auto home = home_folder())
        return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home()
{
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return data;
    if (auto home = home_folder())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> videos_folder()
{
    if (auto videos = absolute_env("XDG_VIDEOS_DIR"))
        return videos;
    if (auto videos = user_dirs_videos())
        return videos;
    if (auto home = home_folder())
        return *home / "Videos";
    return std::nullopt;
}

// Creates each missing level with mode 0700, from the top down; levels that already exist keep
// their mode.
Status make_private_folders(const std::filesystem::path& folder)
{
    std::filesystem::path partial;
    for (const auto& part : folder) {
        if (part.empty())
            continue;
        partial /= part;
        // Trying mkdir first, rather than testing for existence, tolerates another process
        // creating the same level at the same moment.
        if (::mkdir(partial.c_str(), 0700) == 0)
            continue;
        // Saved before stat, which may overwrite errno.
        int error = errno;
        struct stat st {};
        // stat follows links, so a symlink to a directory is accepted as a level. Anything else in
        // the way is reported as ENOTDIR.
        if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return fail_os("mkdir", error == EEXIST ? ENOTDIR : error);
    }
    return {};
}

} // namespace vl::platform
