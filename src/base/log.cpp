/*
 * Hands out named spdlog loggers that share one stderr sink and one level, kept in a single
 * LogSetup behind its mutex. init_logging takes both from the environment and updates the loggers
 * already registered; logger finds or creates one by name. Either may be called first.
 */
#include "base/log.hpp"

#include <cstdlib>
#include <mutex>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <string>

namespace vl {

namespace {

struct LogSetup {
    std::mutex mutex;
    spdlog::sink_ptr sink;
    spdlog::level::level_enum level = spdlog::level::info;
};

LogSetup& setup()
{
    // Built on first use, so a logger can be requested even during static initialisation.
    static LogSetup instance;
    return instance;
}

spdlog::sink_ptr make_sink(std::string_view style)
{
    auto mode = spdlog::color_mode::automatic;
    if (style == "never")
        mode = spdlog::color_mode::never;
    else if (style == "always")
        mode = spdlog::color_mode::always;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    // Only the level, between %^ and %$, is coloured.
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");
    return sink;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

spdlog::level::level_enum parse_level_filter(std::string_view filter)
{
    if (filter == "error")
        return spdlog::level::err;
    if (filter == "warn")
        return spdlog::level::warn;
    if (filter == "debug")
        return spdlog::level::debug;
    if (filter == "trace")
        return spdlog::level::trace;
    if (filter == "off")
        return spdlog::level::off;
    // Unknown text also ends here; matching is case-sensitive, so "ERROR" selects info.
    return spdlog::level::info;
}

void init_logging()
{
    auto& s = setup();
    std::lock_guard lock(s.mutex);
    std::string filter = env("VINTRALUME_LOG");
    s.level = parse_level_filter(filter.empty() ? "info" : filter);
    s.sink = make_sink(env("VINTRALUME_LOG_STYLE"));
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
        existing->sinks().assign(1, s.sink);
        existing->set_level(s.level);
    });
}

std::shared_ptr<spdlog::logger> logger(std::string_view target)
{
    auto& s = setup();
    std::lock_guard lock(s.mutex);
    std::string name(target);
    // register_logger throws on a duplicate name, so lookup and registration happen under one
    // lock.
    if (auto existing = spdlog::get(name))
        return existing;
    // Before init_logging there is no sink yet; the level is then still the default info.
    if (!s.sink)
        s.sink = make_sink(env("VINTRALUME_LOG_STYLE"));
    auto created = std::make_shared<spdlog::logger>(name, s.sink);
    created->set_level(s.level);
    spdlog::register_logger(created);
    return created;
}

} // namespace vl
