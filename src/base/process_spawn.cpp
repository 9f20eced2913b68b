/*
 * Turns SpawnOptions into posix_spawn file actions and attributes and starts the child with them.
 * Both spawn_process and spawn_relaunch go through spawn(), which sets up signals, then streams,
 * then the optional closing of descriptors, and skips the remaining steps once one fails. The pid
 * it returns is the caller's to collect, and wait_for_exit does that by blocking until the child
 * has ended.
 */
#include "base/process_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vl {

namespace {

// The file actions and attributes of one spawn, released however the spawn ends.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Adds the action for one standard stream and returns 0 or an error number. The duplicate made
    // by dup2 has no close-on-exec flag, so a source opened with O_CLOEXEC still reaches the child
    // as its stream.
    int stream(int target, int source, int null_flags)
    {
        if (source == inherit_stream)
            return 0;
        if (source == null_stream)
            return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0);
        return posix_spawn_file_actions_adddup2(&actions_, source, target);
    }
    int close_above_stderr() { return posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }
    int default_signals()
    {
        sigset_t defaults, mask;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        sigemptyset(&mask);
        if (int rc = posix_spawnattr_setsigdefault(&attributes_, &defaults))
            return rc;
        if (int rc = posix_spawnattr_setsigmask(&attributes_, &mask))
            return rc;
        // Both sets take effect only with their flags; without these the child would inherit the
        // ignored signals and the caller's mask.
        return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Runs `program` (a path, or a name looked up on PATH when `options.search_path`) with argv.
Result<pid_t> spawn(const char* program, std::span<const std::string> argv, const SpawnOptions& options)
{
    if (argv.empty())
        return fail("No hay programa que iniciar");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    int rc = setup.default_signals();
    if (rc == 0)
        rc = setup.stream(0, options.stdin_fd, O_RDONLY);
    if (rc == 0)
        rc = setup.stream(1, options.stdout_fd, O_WRONLY);
    if (rc == 0)
        rc = setup.stream(2, options.stderr_fd, O_WRONLY);
    // The child performs file actions in the order they were added, so closing from 3 up must
    // follow the duplications that read from those descriptors.
    if (rc == 0 && options.close_other_fds)
        rc = setup.close_above_stderr();
    if (rc != 0)
        return fail_os("posix_spawn_file_actions", rc);

    pid_t pid = -1;
    const char* call = options.search_path ? "posix_spawnp" : "posix_spawn";
    rc = options.search_path ? posix_spawnp(&pid, program, setup.actions(), setup.attributes(), args.data(), environ)
                             : posix_spawn(&pid, program, setup.actions(), setup.attributes(), args.data(), environ);
    // The error number is the return value, not errno. With ENOENT (2) for a program "foo" looked
    // up on PATH, the chain reads "foo: posix_spawnp fallo: <system text> (os error 2)".
    if (rc != 0)
        return std::unexpected(Error::os(call, rc).context(program));
    return pid;
}

} // namespace

Result<pid_t> spawn_process(std::span<const std::string> argv, const SpawnOptions& options)
{
    if (argv.empty())
        return fail("No hay programa que iniciar");
    return spawn(argv[0].c_str(), argv, options);
}

Result<pid_t> spawn_relaunch(const std::filesystem::path& executable, std::span<const std::string> argv)
{
    if (!executable.is_absolute())
        return fail("La ruta del ejecutable no es absoluta: " + executable.string());
    return spawn(executable.c_str(), argv, SpawnOptions {.search_path = false, .close_other_fds = true});
}

int wait_for_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // Also -1 when waitpid itself fails, such as ECHILD for a child already collected.
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vl
