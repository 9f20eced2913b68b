// Index: path and entry format · appending · the panic hook · the fatal-signal report ·
// surface errors.

#include "app/crash_log.hpp"

#include "base/backtrace.hpp"
#include "base/thread.hpp"
#include "base/throw_site.hpp"
#include "core/config_file.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

namespace vl::app {

// ---- Path and entry format --------------------------------------------------------------------

std::filesystem::path crash_log_path(const std::filesystem::path& config_path)
{
    // "/a/b/settings.json" gives "/a/b/crash.log". A bare file name has no parent, so the log goes
    // to the working directory under the longer name.
    const std::filesystem::path folder = config_path.parent_path();
    if (folder.empty())
        return "vintralume-studio-crash.log";
    return folder / "crash.log";
}

// std::tm counts years from 1900 and months from 0, so 124 and 0 print as "2024-01".
std::string format_crash_entry(const std::tm& t, std::string_view tag, std::string_view message)
{
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] [{}] {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec, tag, message);
}

// ---- Appending ------------------------------------------------------------------------------

Status append_crash_log(const std::filesystem::path& log_path, std::string_view tag, std::string_view message,
                        const Clock& clock)
{
    // The error code keeps create_directories from throwing, also for the empty parent of a bare
    // file name. It is not examined, because a folder that is really missing makes the open below
    // fail.
    std::error_code ec;
    std::filesystem::create_directories(log_path.parent_path(), ec);
    // O_APPEND moves to the end of the file as part of each write, which the single write below
    // relies on. Mode 0600 lets the owner alone read a newly created log.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_os("open", errno);
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm local {};
    localtime_r(&now, &local);
    const std::string entry = format_crash_entry(local, tag, message);
    // One write, so entries of several threads or processes do not mix within a line.
    [[maybe_unused]] const ssize_t written = ::write(fd, entry.data(), entry.size());
    ::close(fd);
    // Success means that the log could be opened; the result of the write is not reported.
    return {};
}

Status append_crash_log(std::string_view tag, std::string_view message)
{
    return append_crash_log(crash_log_path(core::config_path()), tag, message);
}

// ---- The panic hook -------------------------------------------------------------------------

std::string panic_entry_message(std::string_view thread, std::string_view location, std::string_view text,
                                std::string_view backtrace)
{
    // The entry brings its own last line feed.
    if (!backtrace.empty() && backtrace.back() == '\n')
        backtrace.remove_suffix(1);
    // format_crash_entry adds the closing line feed, hence the one removed above. With no thread
    // name and no location the entry starts "thread=unnamed at : ", the same form
    // report_fatal_signal writes by hand.
    return fmt::format("thread={} at {}: {}\n{}", thread.empty() ? "unnamed" : thread, location,
                       text.empty() ? panic_without_message : text, backtrace);
}

namespace {

// Runs outside signal context, so it may allocate and format. A failure to log is dropped, as
// there is nowhere else to report it.
void panic_hook(const PanicInfo& info)
{
    (void)append_crash_log(panic_tag, panic_entry_message(info.thread, info.location, info.message, info.backtrace));
}

// ---- The fatal-signal report ------------------------------------------------------------------
// Everything the report needs is prepared at installation: a signal handler may only make
// async-signal-safe calls (no allocation, no localtime_r).

char signal_log_path[4096] = {};
// Seconds east of UTC, for example -18000 at UTC-5. Read once at installation, so a later
// daylight-saving change does not reach it.
long utc_offset_seconds = 0;

// Appends `value` with at least `width` digits.
void append_number(char* buffer, size_t capacity, size_t& used, long value, int width)
{
    // Room enough: a 64-bit value has at most 20 digits.
    char digits[24];
    int count = 0;
    unsigned long magnitude = value < 0 ? 0 : static_cast<unsigned long>(value);
    // Digits come out lowest first and are copied backwards below: 7 at width 2 is stored as '7',
    // '0' and written "07". The do-while gives zero its one digit.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && count < 23);
    while (count < width && count < 23)
        digits[count++] = '0';
    while (count > 0 && used + 1 < capacity)
        buffer[used++] = digits[--count];
}

void append_text(char* buffer, size_t capacity, size_t& used, const char* text)
{
    // Text that does not fit is cut one byte short of the capacity. No terminator is added; `used`
    // is the length.
    while (*text && used + 1 < capacity)
        buffer[used++] = *text++;
}

// Civil date from days since the epoch (Howard Hinnant's algorithm): no library call.
void civil_from_days(long days, long& year, long& month, long& day)
{
    // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 becomes
    // 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of that year and month 10
    // counted from March, which is 1 January 1970.
    days += 719468;
    // An era is 400 years or 146097 days. The subtraction makes the division round down for
    // negative days.
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void report_fatal_signal(int signal)
{
    const int fd = ::open(signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long local = static_cast<long>(now.tv_sec) + utc_offset_seconds;
    // Rounds down for times before the epoch as well: -1 gives day -1 and second 86399, that is
    // 23:59:59 of the day before.
    const long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const long seconds_of_day = local - days * 86400;
    long year = 0, month = 0, day = 0;
    civil_from_days(days, year, month, day);

    // Built on the stack, because the heap may be locked or damaged when the signal arrives.
    char head[512];
    size_t used = 0;
    append_text(head, sizeof head, used, "[");
    append_number(head, sizeof head, used, year, 4);
    append_text(head, sizeof head, used, "-");
    append_number(head, sizeof head, used, month, 2);
    append_text(head, sizeof head, used, "-");
    append_number(head, sizeof head, used, day, 2);
    append_text(head, sizeof head, used, " ");
    append_number(head, sizeof head, used, seconds_of_day / 3600, 2);
    append_text(head, sizeof head, used, ":");
    append_number(head, sizeof head, used, (seconds_of_day / 60) % 60, 2);
    append_text(head, sizeof head, used, ":");
    append_number(head, sizeof head, used, seconds_of_day % 60, 2);
    append_text(head, sizeof head, used, "] [PANIC] thread=");
    const char* thread = current_thread_name_signal_safe();
    append_text(head, sizeof head, used, thread && *thread ? thread : "unnamed");
    append_text(head, sizeof head, used, " at : senal fatal ");
    append_text(head, sizeof head, used, signal_name(signal));
    append_text(head, sizeof head, used, "\n");
    // Written before the stack is walked, so the signal's name is in the log even if the backtrace
    // fails.
    signal_safe_write(fd, std::string_view(head, used));
    write_backtrace(fd);
    ::close(fd);
}

// An exception that leaves the main thread (or a thread of no handle of ours): the same entry
// as a worker's panic, then the abort without a second, fatal-signal entry.
[[noreturn]] void on_terminate()
{
    std::string message;
    std::string location;
    std::string trace;
    // Null when terminate was called with no exception in flight, such as for a joinable
    // std::thread being destroyed. The message then stays empty and panic_entry_message puts in
    // its replacement text. With an exception, the trace is that of the throw, not of this
    // function.
    if (const std::exception_ptr failure = std::current_exception()) {
        message = exception_text(failure);
        trace = symbolize_backtrace(last_throw_site(), &location);
    } else {
        trace = capture_backtrace();
    }
    report_panic(PanicInfo {.thread = current_thread_name(), .message = message, .location = location, .backtrace = trace});
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

} // namespace

void install_crash_reporting()
{
    const std::string path = crash_log_path(core::config_path()).string();
    // The array starts zeroed and its last byte is not written, so the path stays terminated even
    // when it is cut.
    std::strncpy(signal_log_path, path.c_str(), sizeof signal_log_path - 1);
    std::error_code ec;
    // Done now because the handler's O_CREAT can create the file but not its folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    utc_offset_seconds = local.tm_gmtoff;

    set_panic_hook(panic_hook);
    // Installed after the path and the offset are filled in, since a signal may arrive at once and
    // the handler reads both.
    install_fatal_signal_handlers(report_fatal_signal);
    std::set_terminate(on_terminate);
}

// ---- Surface errors -------------------------------------------------------------------------

SurfaceAction handle_surface_error(SurfaceError error, const std::filesystem::path& log_path)
{
    // An outdated or lost surface is cured by building a new one and is not logged. The other
    // errors leave a line in the log and cost one frame; a failing log does not change the action
    // returned.
    switch (error) {
    case SurfaceError::Outdated:
    case SurfaceError::Lost:
        return SurfaceAction::Recreate;
    case SurfaceError::Timeout:
        (void)append_crash_log(log_path, surface_error_tag, "Timeout");
        break;
    case SurfaceError::OutOfMemory:
        (void)append_crash_log(log_path, surface_error_tag, "OutOfMemory");
        break;
    case SurfaceError::Other:
        (void)append_crash_log(log_path, surface_error_tag, "Other");
        break;
    }
    return SurfaceAction::SkipFrame;
}

SurfaceAction handle_surface_error(SurfaceError error)
{
    return handle_surface_error(error, crash_log_path(core::config_path()));
}

} // namespace vl::app
