#pragma once
// The crash log beside the settings file: one entry per panic, per fatal signal, per surface
// error the painter cannot cure and per failed run of the window. Only ever appended to.

#include "base/clock.hpp"
#include "base/error.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl::app {

inline constexpr std::string_view panic_tag = "PANIC";
inline constexpr std::string_view surface_error_tag = "SURFACE_ERROR";
inline constexpr std::string_view run_failure_tag = "RUN_FAILED";
inline constexpr std::string_view panic_without_message = "panic sin mensaje";

// "<settings folder>/crash.log", or "vintralume-studio-crash.log" when the settings path has no
// parent.
std::filesystem::path crash_log_path(const std::filesystem::path& config_path);

// "[%Y-%m-%d %H:%M:%S] [<tag>] <message>\n" for the given local time.
std::string format_crash_entry(const std::tm& local_time, std::string_view tag, std::string_view message);

// Appends one entry with the local time of `clock`; the error of opening the file, if any.
Status append_crash_log(const std::filesystem::path& log_path, std::string_view tag, std::string_view message,
                        const Clock& clock = SystemClock::instance());
// The same at the studio's own crash-log path.
Status append_crash_log(std::string_view tag, std::string_view message);

// "thread=<name> at <location>: <text>\n<backtrace>"; an empty name is "unnamed".
std::string panic_entry_message(std::string_view thread, std::string_view location, std::string_view text,
                                std::string_view backtrace);

// Installs the panic hook and the fatal-signal report for the studio's crash log (computes the
// path and the UTC offset once, for the signal handler).
void install_crash_reporting();

// What the painter does when the next surface cannot be had.
enum class SurfaceError { Timeout, Outdated, Lost, OutOfMemory, Other };
enum class SurfaceAction { Recreate, SkipFrame };
// Timeout, OutOfMemory and Other are logged (every time) and skip the frame; Outdated and Lost
// recreate the surface silently.
SurfaceAction handle_surface_error(SurfaceError error);
SurfaceAction handle_surface_error(SurfaceError error, const std::filesystem::path& log_path);

} // namespace vl::app
