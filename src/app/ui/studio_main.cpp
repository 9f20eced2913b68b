/*
 * Runs the process from start-up to exit status. Crash reporting and logging are set up before
 * anything else can fail, leftovers of an update are removed on a detached thread, and the window
 * then holds the main thread until it closes. A failed run is reported before the final flush.
 */
#include "app/ui/studio_main.hpp"

#include "app/crash_log.hpp"
#include "app/process_entry.hpp"
#include "app/studio_app.hpp"
#include "app/ui/runner.hpp"
#include "base/log.hpp"
#include "base/startup.hpp"
#include "base/thread.hpp"
#include "embedded/brand.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vl::app::ui {

[[noreturn]] void studio_main(int argc, char** argv)
{
    process_startup(); // names the main thread "main" for the crash log
    install_crash_reporting();
    init_logging();

    const std::vector<std::string> args(argv, argv + argc);
    const auto executable = executable_path();
    const std::optional<std::filesystem::path> exe =
        executable ? std::optional<std::filesystem::path>(*executable) : std::nullopt;
    std::vector<std::filesystem::path> leftovers = build_cleanup_list(args, exe);
    if (!leftovers.empty()) {
        // A thread that cannot start leaves the leftovers until the next start.
        (void)try_spawn_detached(cleanup_thread_name, [leftovers = std::move(leftovers)] {
            // The thread owns the list, moved into the lambda, because it can outlive the
            // enclosing block.
            cleanup_update_leftovers(leftovers, SystemClock::instance());
        });
    }

    WindowOptions options;
    options.icon = decode_icon(embedded::logo_mark_png());
    const Status status = run_studio_window(options, [] {
        return create_studio_app(system_services());
    });

    int exit_status = 0;
    // A failure goes both to the crash log and to stderr, and turns the exit status to 1.
    if (!status) {
        const std::string text = status.error().chain();
        (void)append_crash_log(run_failure_tag, text);
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        exit_status = 1;
    }
    // _exit skips the stdio flush of a normal exit, so buffered output would be lost without these
    // three calls.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_status);
}

} // namespace vl::app::ui
