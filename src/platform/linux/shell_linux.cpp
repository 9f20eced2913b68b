// Shell helpers on a Linux desktop: zenity for the dialogs, xdg-open for the file manager.
// Both are started from an argv with posix_spawnp, never through a shell.

#include "platform/shell.hpp"

#include "base/process_spawn.hpp"
#include "base/thread.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vl::platform {

namespace fs = std::filesystem;

namespace {

// Starts argv[0] from PATH with stdin and stderr on /dev/null and stdout on `out_fd` (or
// /dev/null when negative); -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, int out_fd)
{
    auto pid = spawn_process(argv, {.stdin_fd = null_stream, .stdout_fd = out_fd >= 0 ? out_fd : null_stream, .stderr_fd = null_stream});
    return pid ? *pid : -1;
}

// The dialog's answer: its standard output when it exits with 0, less exactly one final line
// feed (a path may itself end in white space).
std::optional<fs::path> run_dialog(const std::vector<std::string>& argv)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t pid = spawn(argv, pipe_fds[1]);
    close(pipe_fds[1]);
    std::string output;
    if (pid > 0) {
        char buffer[4096];
        while (true) {
            const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    close(pipe_fds[0]);
    if (pid <= 0 || wait_for_exit(pid) != 0)
        return std::nullopt;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    if (output.empty())
        return std::nullopt;
    return fs::path(output);
}

} // namespace

std::optional<fs::path> pick_recordings_folder()
{
    return run_dialog({"zenity", "--file-selection", "--directory", "--title=Elegir carpeta para grabaciones MP4"});
}

std::optional<fs::path> pick_image_file()
{
    // GTK matches patterns case-sensitively; the bracketed forms also take LOGO.PNG.
    return run_dialog({"zenity", "--file-selection", "--title=Seleccionar imagen o logo (PNG / JPG)",
                       "--file-filter=Imagenes (PNG, JPG) | *.[pP][nN][gG] *.[jJ][pP][gG] *.[jJ][pP][eE][gG]"});
}

namespace {

// Absolute, so the argument can never read as an option and a bare name has a folder.
fs::path absolute_or_as_given(const fs::path& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

void launch_file_manager(const fs::path& folder)
{
    const pid_t pid = spawn({"xdg-open", folder.string()}, -1);
    if (pid > 0) {
        // Reaped in the background: the file manager may take its time. Without a thread to
        // reap it, the child stays a zombie until the studio exits.
        (void)try_spawn_detached("zqk-xdg-open", [pid] { wait_for_exit(pid); });
    }
}

} // namespace

void open_folder(const fs::path& path)
{
    fs::path folder = absolute_or_as_given(path);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(folder, ec)) && folder.has_parent_path())
        folder = folder.parent_path();
    fs::create_directories(folder, ec);
    launch_file_manager(folder);
}

void open_existing_folder(const fs::path& folder) { launch_file_manager(absolute_or_as_given(folder)); }

} // namespace vl::platform
