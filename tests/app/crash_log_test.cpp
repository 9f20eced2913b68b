/*
 * Checks where the studio's crash log lives, how its entries are worded and which failures reach
 * it. The format and the surface-error rules are tested in process, with a manual clock and
 * temporary folders. Panics and fatal signals may end the process, so the last test starts a child
 * program once per case instead. Pointing the child's XDG_CONFIG_HOME at a temporary folder gives
 * each run its own log, which is read once the child has ended.
 */
#include "app/crash_log.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace vl::app {
namespace {

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, std::string_view what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(CrashLog, PathBesideTheSettings)
{
    EXPECT_EQ(crash_log_path("/home/ana/.config/vintralume/studio/config.json"),
              "/home/ana/.config/vintralume/studio/crash.log");
    // A bare file name has no folder to put the log in, so the result is a relative name that
    // carries the program's name.
    EXPECT_EQ(crash_log_path("config.json"), "vintralume-studio-crash.log");
}

TEST(CrashLog, EntriesAreAppendedWithTheLocalTimeAndOneLineFeed)
{
    test::TempDir dir;
    // The folder "sub" does not exist yet, so the first append has to create it.
    const auto log = dir.path() / "sub" / "crash.log";
    // The extra 750 ms show that the stamp cuts to the whole second; rounding would put it one
    // second later.
    const auto wall = std::chrono::system_clock::from_time_t(1767225600) + std::chrono::milliseconds(750);
    test::ManualClock clock({}, wall);
    ASSERT_TRUE(append_crash_log(log, panic_tag, "thread=main at a.cpp:1:2: uno\n  0: frame", clock));
    ASSERT_TRUE(append_crash_log(log, run_failure_tag, "glfwInit fallo", clock));

    const std::time_t seconds = 1767225600;
    // The expected stamp goes through the machine's own time zone, so the comparison holds
    // wherever the test runs.
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &local);
    EXPECT_EQ(test::read_file(log), std::string(stamp) + " [PANIC] thread=main at a.cpp:1:2: uno\n  0: frame\n" +
                                        stamp + " [RUN_FAILED] glfwInit fallo\n");
    // A folder that cannot hold the file: the error comes back, nothing else happens.
    EXPECT_FALSE(append_crash_log(log / "no-es-carpeta", panic_tag, "x", clock));
}

TEST(CrashLog, PanicMessage)
{
    // The backtrace's last line feed is dropped here because appending the entry adds one; keeping
    // both would leave a blank line in the log.
    EXPECT_EQ(panic_entry_message("zqk-update-check", "src/x.cpp:10:5", "boom", "  0: f\n"),
              "thread=zqk-update-check at src/x.cpp:10:5: boom\n  0: f");
    EXPECT_EQ(panic_entry_message("", "", "", ""), "thread=unnamed at : panic sin mensaje\n");
}

TEST(CrashLog, SurfaceErrors)
{
    test::TempDir dir;
    const auto log = dir.path() / "crash.log";
    EXPECT_EQ(handle_surface_error(SurfaceError::Outdated, log), SurfaceAction::Recreate);
    EXPECT_EQ(handle_surface_error(SurfaceError::Lost, log), SurfaceAction::Recreate);
    EXPECT_FALSE(std::filesystem::exists(log)); // recreated silently
    EXPECT_EQ(handle_surface_error(SurfaceError::Timeout, log), SurfaceAction::SkipFrame);
    EXPECT_EQ(handle_surface_error(SurfaceError::Timeout, log), SurfaceAction::SkipFrame);
    EXPECT_EQ(handle_surface_error(SurfaceError::OutOfMemory, log), SurfaceAction::SkipFrame);
    EXPECT_EQ(handle_surface_error(SurfaceError::Other, log), SurfaceAction::SkipFrame);
    const std::string text = test::read_file(log);
    EXPECT_EQ(count(text, "] [SURFACE_ERROR] Timeout\n"), 2u); // every occurrence
    EXPECT_EQ(count(text, "] [SURFACE_ERROR] OutOfMemory\n"), 1u);
    EXPECT_EQ(count(text, "] [SURFACE_ERROR] Other\n"), 1u);
}

// A studio-like process whose named thread fails: exactly one PANIC entry, with the thread's
// full name (longer than the 15 bytes the OS keeps), the text and a backtrace through our code.
TEST(CrashLog, OneEntryPerPanicOrFatalSignal)
{
    struct Case {
        const char* mode;
        const char* thread;
        const char* text;
        const char* our_frame;
        // True when the failure takes the whole process down, which wait() reports as -1;
        // otherwise the child joins its failed thread and exits with 0.
        bool killed;
    };
    const Case cases[] = {
        {"throw-runtime", "zqk-crash-probe-runtime-worker", "fallo de prueba\nsegunda linea", "crash_probe_throw_runtime", false},
        {"throw-int", "zqk-crash-probe-int-worker", "panic sin mensaje", "crash_probe_throw_int", false},
        {"segv", "zqk-crash-probe-segv-worker", "senal fatal SIGSEGV", "crash_probe_touch_unmapped", true},
        {"throw-main", "main", "fallo de prueba\nsegunda linea", "crash_probe_throw_runtime", true},
        // A text thrown as such keeps its words on every thread, the main one included.
        {"throw-string", "zqk-crash-probe-string-worker", "texto propio del fallo", "crash_probe_throw_string", false},
        {"throw-main-string", "main", "texto propio del fallo", "crash_probe_throw_string", true},
        {"throw-main-cstr", "main", "texto fijo del fallo", "crash_probe_throw_cstr", true},
    };
    for (const Case& c : cases) {
        // A new home per case keeps earlier entries out of the count below.
        test::TempDir home;
        test::ChildProcess child({"env", "XDG_CONFIG_HOME=" + home.path().string(), VL_CRASH_CHILD, c.mode, c.thread},
                                 (home.path() / "child.log").string());
        const int status = child.wait();
        EXPECT_EQ(status, c.killed ? -1 : 0) << c.mode << test::read_file(home.path() / "child.log");
        const std::string log = test::read_file(home.path() / "vintralume" / "studio" / "crash.log");
        EXPECT_EQ(count(log, "] [PANIC] "), 1u) << log;
        // The closing " at " pins the end of the name, so a shortened thread name would not match.
        EXPECT_NE(log.find(std::string("] [PANIC] thread=") + c.thread + " at "), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(": ") + c.text + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find(c.our_frame), std::string::npos) << log;
        EXPECT_EQ(log.back(), '\n');
    }
}

} // namespace
} // namespace vl::app
