#pragma once
// Test helpers for real peers: child processes that die with their owner, free ports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

} // namespace vl::test
