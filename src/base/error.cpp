/*
 * Builds each error from its cause outward: the description with its code comes first, then the
 * failed call wraps it as context.
 */
#include "base/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace vl {

Error Error::system(int errno_value)
{
    Error error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
    error.os_code_ = errno_value;
    return error;
}

Error Error::os(std::string_view call, int errno_value)
{
    return system(errno_value).context(fmt::format("{} fallo", call));
}

Error Error::library(std::string_view call, std::string_view detail, long code)
{
    Error error(fmt::format("{} (código {})", detail, code));
    // The code survives only in the text: os_code() stays empty, unlike after system() or os().
    return std::move(error).context(fmt::format("{} fallo", call));
}

std::string Error::chain() const
{
    std::string joined;
    for (const auto& message : messages_) {
        if (!joined.empty())
            joined += ": ";
        joined += message;
    }
    return joined;
}

} // namespace vl
