/*
 * Counts this process's threads by comparing the OS form of a name with each task's comm entry
 * under /proc.
 */
#include "support/threads.hpp"

#include "base/thread.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace vl::test {

size_t threads_named(std::string_view name)
{
    const std::string wanted = os_thread_name(name);
    size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread that ended meanwhile has no readable comm and isn't counted.
        if (std::getline(comm, line) && line == wanted)
            ++count;
    }
    return count;
}

} // namespace vl::test
