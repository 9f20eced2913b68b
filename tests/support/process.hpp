#pragma once
// Test helpers for real peers: child processes that die with their owner, free ports.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::test {

// A child process started from an argv (never a shell); killed and reaped on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    // Starts argv[0] found on PATH; output goes to `log_path` when given, else /dev/null.
    explicit ChildProcess(std::vector<std::string> argv, std::string log_path = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    bool running() const;
    int pid() const { return pid_; }
    // Waits for the exit and returns its status code (-1 when killed by a signal).
    int wait();
    void terminate();

private:
    int pid_ = -1;
    // Set when running() reaped the child: its status is kept for wait(), and its pid, free
    // for reuse by then, is never signalled.
    mutable std::optional<int> exit_code_;
};

// Runs argv to completion and returns its exit code; stdout is captured into `output`.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool wait_for_tcp(uint16_t port, std::chrono::milliseconds timeout);

// True when `program` is found on PATH.
bool have_program(const std::string& program);

// A forked child runs `body` and reports one line of text through a pipe; it never returns
// into the test framework.
template <class Body>
std::string in_child(Body body)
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
        _exit(0);
    }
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
