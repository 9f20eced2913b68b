/*
 * Starts real child processes and checks what they receive, how a failed start is reported and
 * what a crashing child prints. Output comes back through pipes: the parent drops its write ends
 * after the spawn, reads to the end, then collects the exit status. The crash cases share
 * run_child for this, while the relaunch case swaps the test's own stdout, because spawn_relaunch
 * is given just a path and arguments.
 */
#include "base/process_spawn.hpp"
#include "base/startup.hpp"

#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the child with stdout and stderr into pipes; returns its exit status.
struct ChildRun {
    // Stays -1 when the child did not start; a child ended by a signal gives -1 as well.
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    // An interrupted read is tried again. End of file or another error ends the loop with the text
    // so far.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

ChildRun run_child(const std::vector<std::string>& argv)
{
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    auto pid = vl::spawn_process(argv, {.stdin_fd = vl::null_stream, .stdout_fd = out[1], .stderr_fd = err[1], .search_path = false});
    // read_all returns at end of file, which comes once all write ends are closed. With these
    // still open in the parent it would wait forever.
    close(out[1]);
    close(err[1]);
    ChildRun run;
    run.err = read_all(err[0]); // the crash cases write only stderr; the others little enough
    run.out = read_all(out[0]);
    close(out[0]);
    close(err[0]);
    EXPECT_TRUE(pid.has_value()) << pid.error().chain();
    if (pid)
        run.status = vl::wait_for_exit(*pid);
    return run;
}

TEST(SpawnRelaunch, ChildGetsExactlyItsArgvAndNoDescriptorAboveStderr)
{
    // A descriptor the relaunch must not hand on, close-on-exec deliberately off.
    const int leaked = open("/dev/null", O_RDONLY);
    // The child lists descriptors above 2, so a lower number here would prove nothing.
    ASSERT_GT(leaked, 2);

    int out[2];
    ASSERT_EQ(pipe(out), 0); // also inheritable: only 0..2 may reach the child
    // The child inherits stdout from the test, so the pipe takes its place just for the spawn. It
    // is put back before any check can print.
    const int saved_stdout = dup(1);
    ASSERT_EQ(dup2(out[1], 1), 1);
    const std::vector<std::string> argv {"vintralume-studio", "--cleanup-old", "/tmp/con espacio/v.exe.old", ""};
    auto pid = vl::spawn_relaunch(VL_CHILD, std::vector<std::string> {"vl-child", "argv-fds", argv[1], argv[2], argv[3]});
    dup2(saved_stdout, 1);
    close(saved_stdout);
    close(out[1]);
    const std::string printed = read_all(out[0]);
    close(out[0]);
    close(leaked);
    ASSERT_TRUE(pid.has_value()) << pid.error().chain();
    EXPECT_EQ(vl::wait_for_exit(*pid), 0);
    // The blank line is the empty last argument, and nothing after "fds:" means no descriptor
    // above 2 got through.
    EXPECT_EQ(printed, "vl-child\nargv-fds\n--cleanup-old\n/tmp/con espacio/v.exe.old\n\nfds:\n");
}

TEST(SpawnRelaunch, RefusesARelativePath)
{
    auto pid = vl::spawn_relaunch("vl-child", std::vector<std::string> {"vl-child"});
    ASSERT_FALSE(pid.has_value());
}

TEST(SpawnProcess, MissingProgramIsAnErrorNamingIt)
{
    auto pid = vl::spawn_process(std::vector<std::string> {"vl-no-such-program-here"});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().outermost(), "vl-no-such-program-here");
    EXPECT_EQ(pid.error().messages().at(1), "posix_spawnp fallo");
}

TEST(ExecutablePath, IsThisTestBinary)
{
    auto path = vl::executable_path();
    ASSERT_TRUE(path.has_value()) << path.error().chain();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "base_tests");
}

// A crash leaves the thread's full name (longer than the OS keeps) and a frame of ours.
TEST(CrashReport, ThreadThatThrowsAnIntReportsNameAndBacktrace)
{
    const auto run = run_child({VL_CHILD, "throw-int", "zqk-crash-probe-worker-7"});
    // The child returns 3 when join reports that its thread failed.
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("panic thread=zqk-crash-probe-worker-7 at "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("vl_child.cpp:"), std::string::npos) << run.err;
    // A thrown int carries no text, so the brackets around the message stay empty.
    EXPECT_NE(run.err.find(": []\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("throw_an_int at "), std::string::npos) << run.err;
}

TEST(CrashReport, SegmentationFaultReportsNameAndBacktrace)
{
    const auto run = run_child({VL_CHILD, "segv", "zqk-crash-probe-worker-8"});
    EXPECT_EQ(run.status, -1); // ended by the signal's default action
    EXPECT_NE(run.err.find("signal=SIGSEGV thread=zqk-crash-probe-worker-8\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("touch_unmapped_address"), std::string::npos) << run.err;
}

} // namespace
