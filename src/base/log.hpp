#pragma once
// Logging: spdlog loggers named by module-path targets, writing to stderr.

#include <memory>
#include <spdlog/spdlog.h>
#include <string_view>

namespace vl {

// Reads VINTRALUME_LOG (level filter, default "info") and VINTRALUME_LOG_STYLE
// ("never", "always", else automatic colour) and applies them to every logger.
void init_logging();

// The logger for a module-path target such as "vintralume_core::multistream".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The level a filter text selects ("error", "warn", "info", "debug", "trace", "off").
spdlog::level::level_enum parse_level_filter(std::string_view filter);

} // namespace vl
