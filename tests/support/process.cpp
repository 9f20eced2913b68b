/*
 * Starts programs without a shell, follows them until they are reaped, and finds ports and
 * programs for the tests. ChildProcess owns one child: pid_ is positive while there is a child to
 * account for, and exit_code_ is filled when running() happens to reap it first. wait() and
 * terminate() look at that stored status before touching the pid, which the system may have given
 * to another process. run_command() instead collects the output and waits in one call.
 */
#include "support/process.hpp"

#include "base/process_spawn.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vl::test {

namespace {

// stdin on /dev/null; stdout and stderr both on `out_fd`, or inherited when it is negative.
int spawn(const std::vector<std::string>& argv, int out_fd)
{
    const int out = out_fd >= 0 ? out_fd : vl::inherit_stream;
    auto pid = vl::spawn_process(argv, {.stdin_fd = vl::null_stream, .stdout_fd = out, .stderr_fd = out});
    return pid ? *pid : -1;
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string log_path)
{
    // An existing log is truncated, so a process started again with the same path begins with an
    // empty one. If the file can't be opened, fd is negative and the child inherits the output
    // streams.
    int fd = open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = spawn(argv, fd);
    if (fd >= 0)
        close(fd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, std::nullopt))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child already owned must end first, or its pid would be lost and it would run on
        // unreaped.
        terminate();
        pid_ = std::exchange(other.pid_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

// Asking can reap the child, after which the system no longer holds its status. That is why this
// const method stores the status in exit_code_, with -1 for a death by signal.
bool ChildProcess::running() const
{
    if (pid_ <= 0 || exit_code_)
        return false;
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == 0)
        return true;
    if (reaped == pid_)
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

// Hands out the status once and then forgets the child, so a second call returns -1.
int ChildProcess::wait()
{
    if (pid_ <= 0)
        return -1;
    const int status = exit_code_ ? *exit_code_ : vl::wait_for_exit(pid_);
    pid_ = -1;
    exit_code_.reset();
    return status;
}

void ChildProcess::terminate()
{
    if (pid_ <= 0)
        return;
    // The child is already reaped; wait() only clears the stored state here and sends no signal.
    if (exit_code_) {
        wait();
        return;
    }
    kill(pid_, SIGTERM);
    // Allows 50 × 20 ms, about one second, for a clean exit before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        // Nonzero means either reaped just now or no such child; in both cases there is nothing
        // left to signal.
        if (waitpid(pid_, &status, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    wait();
}

int run_command(const std::vector<std::string>& argv, std::string* output)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int pid = spawn(argv, fds[1]);
    // The parent's copy of the write end must go, or read() would not see end of file after the
    // child exits.
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    // Drains the pipe even when output is null, since a child writing to a full pipe would block
    // and not exit. Reading to the end before waiting avoids the same deadlock.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && output)
            output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid < 0)
        return -1;
    return vl::wait_for_exit(pid);
}

uint16_t free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then reads the choice back. The socket is
    // closed before returning, so the port isn't reserved and should be used soon.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_tcp(uint16_t port, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

bool have_program(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace vl::test
