// Shell helpers on a Linux desktop: zenity for the dialogs, xdg-open for the file manager.
// Both are started from an argv with posix_spawnp, never through a shell.

#include "platform/shell.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vl::platform {

namespace fs = std::filesystem;

namespace {

// Starts argv[0] from PATH with stdin and stderr on /dev/null and stdout on `out_fd` (or
// /dev/null when negative); -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, int out_fd)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    if (pid <= 0 || wait_exit(pid) != 0)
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

void open_folder(const fs::path& path)
{
    std::error_code ec;
    // Absolute, so the argument can never read as an option and a bare file name has a folder.
    fs::path folder = fs::absolute(path, ec);
    if (ec)
        folder = path;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!ec && fs::is_regular_file(status) && folder.has_parent_path())
        folder = folder.parent_path();
    fs::create_directories(folder, ec);

    const pid_t pid = spawn({"xdg-open", folder.string()}, -1);
    if (pid > 0) {
        // Reaped in the background: the file manager may take its time.
        try {
            std::thread([pid] { wait_exit(pid); }).detach();
        } catch (const std::system_error&) {
            // No thread to reap it: the child stays a zombie until the studio exits.
        }
    }
}

} // namespace vl::platform
