/*
 * Turns libav's error codes into text and error values and carries its log output into the
 * application's logger. After the callback is registered, each piece of a line is filtered by its
 * mapped level, collected per thread and logged as one record.
 */
#include "media/av_util.hpp"

#include "base/log.hpp"

#include <cstdarg>
#include <fmt/format.h>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace vl::media {

namespace {

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// libav hands over a line in pieces; each thread gathers its own until the newline.
void forward_libav_line(void* context, int av_level, const char* format, va_list args)
{
    const auto level = libav_log_level(av_level);
    static const auto log = logger(encoder_log_target);
    if (level == spdlog::level::off || !log->should_log(level))
        return;
    thread_local std::string pending;
    // Has to survive between calls: libav updates it so that the next piece gets a prefix when it
    // starts a new line.
    thread_local int print_prefix = 1;
    char piece[1024];
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and leaves the caller's intact.
    va_copy(copy, args);
    av_log_format_line2(context, av_level, format, copy, piece, sizeof piece, &print_prefix);
    va_end(copy);
    pending += piece;
    if (pending.empty() || pending.back() != '\n')
        return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
        pending.pop_back();
    if (!pending.empty())
        log->log(level, "{}", pending);
    pending.clear();
}

} // namespace

spdlog::level::level_enum libav_log_level(int av_level)
{
    // libav's numbers grow with verbosity, so AV_LOG_ERROR, just above AV_LOG_FATAL, falls through
    // to warn.
    if (av_level <= AV_LOG_FATAL)
        return spdlog::level::err;
    if (av_level <= AV_LOG_WARNING)
        return spdlog::level::warn;
    if (av_level <= AV_LOG_INFO)
        return spdlog::level::debug;
    if (av_level <= AV_LOG_VERBOSE)
        return spdlog::level::trace;
    return spdlog::level::off;
}

void route_libav_logs()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward_libav_line); });
}

std::string av_error_text(int code) { return fmt::format("{} (código {})", av_text(code), code); }

Error av_error(std::string_view call, int code) { return Error::library(call, av_text(code), code); }

} // namespace vl::media
