/*
 * Forks, runs the callback in the child, and carries its string back over a pipe that the parent
 * drains before reaping.
 */
#include "support/in_child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::test {

std::string in_child(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string report = body();
        (void)!write(fds[1], report.data(), report.size());
        // _exit skips exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    // While the parent held this end, the read loop would never see end-of-file.
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return report;
}

} // namespace vl::test
