/*
 * Fixes process-wide state at start: the executable's path is cached, then signal dispositions and
 * the main thread's name are set.
 */
#include "base/startup.hpp"

#include "base/thread.hpp"

#include <csignal>

namespace vl {

namespace {

Result<std::filesystem::path> read_executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(Error::system(ec.value()).context("readlink /proc/self/exe fallo"));
    return path;
}

} // namespace

Result<std::filesystem::path> executable_path()
{
    // Initialised once, even with concurrent callers; a failed read is kept too and never retried.
    static const Result<std::filesystem::path> path = read_executable_path();
    return path;
}

void process_startup()
{
    (void)executable_path();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    set_current_thread_name("main");
}

} // namespace vl
