#pragma once
// Child processes from an exact argv with posix_spawn, never through a shell. Every child
// starts with SIGPIPE and SIGXFSZ at their default actions and no signal blocked: the studio
// ignores both, and an ignored signal would carry over into the programs it starts.

#include "base/error.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vl {

// What a child's standard stream is: one of these or an open descriptor of the caller's.
inline constexpr int null_stream = -1;    // /dev/null
inline constexpr int inherit_stream = -2; // the caller's own stream

struct SpawnOptions {
    int stdin_fd = inherit_stream;
    int stdout_fd = inherit_stream;
    int stderr_fd = inherit_stream;
    // argv[0] is looked up on PATH when true; otherwise it is the path to run.
    bool search_path = true;
    // Closes every descriptor above 2 in the child, even those without close-on-exec.
    bool close_other_fds = false;
};

// Starts argv (argv[0] the program) with the caller's environment; the child's pid.
Result<pid_t> spawn_process(std::span<const std::string> argv, const SpawnOptions& options = {});

// Starts `executable` (an absolute path) with exactly `argv` (argv[0] included), the caller's
// environment, working folder and standard streams, and no other descriptor. For restarting
// the studio after an update; the caller does not wait for it.
Result<pid_t> spawn_relaunch(const std::filesystem::path& executable, std::span<const std::string> argv);

// Waits for the child (retrying on EINTR); its exit status, or -1 when a signal ended it.
int wait_for_exit(pid_t pid);

} // namespace vl
