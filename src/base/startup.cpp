#include "base/startup.hpp"

#include "base/thread.hpp"

#include <csignal>

namespace vl {

namespace {

std::filesystem::path read_executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

} // namespace

const std::filesystem::path& executable_path()
{
    static const std::filesystem::path path = read_executable_path();
    return path;
}

void process_startup()
{
    (void)executable_path();
    std::signal(SIGPIPE, SIG_IGN);
    set_current_thread_name("main");
}

} // namespace vl
