#include "base/startup.hpp"

#include "base/thread.hpp"

#include <csignal>

namespace vl {

namespace {

std::expected<std::filesystem::path, Error> read_executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(Error::system(ec.value()).context("readlink /proc/self/exe fallo"));
    return path;
}

} // namespace

std::expected<std::filesystem::path, Error> executable_path()
{
    static const std::expected<std::filesystem::path, Error> path = read_executable_path();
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
