/*
 * Carries two start-up flags that move with the guard, and turns negative call results into
 * errors.
 */
#include "platform/mf_guard.hpp"

#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace vl::platform {

// The source's flags are cleared, so just one guard reports the start-up as held.
MfGuard::MfGuard(MfGuard&& other) noexcept
    : com_initialized_(std::exchange(other.com_initialized_, false)), mf_started_(std::exchange(other.mf_started_, false))
{
}

MfGuard::~MfGuard()
{
    // The media runtime would be shut down before COM; neither exists here.
    mf_started_ = false;
    com_initialized_ = false;
}

Result<MfGuard> start_media_foundation() { return MfGuard(); }

Status check_hresult(long result, std::string_view context)
{
    if (result >= 0)
        return {};
    // The bound keeps the negated value within int. For example, -13 looks up the text for errno
    // 13, and the message shows -13.
    const int code = result < -INT_MAX ? 0 : static_cast<int>(-result);
    return fail(Error(fmt::format("{} (código {})", std::strerror(code), result)).context(std::string(context)));
}

} // namespace vl::platform
