/*
 * Steps a bitrate by the packets dropped between two checks: more than two cut it by a fifth, six
 * calmer checks in a row raise it by 12 percent, and a step counts once the callback accepts it.
 */
#include "media/adaptive_bitrate.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <limits>

namespace vl::media {

namespace {

constexpr const char* log_target = "vintralume_platform_win::streamer";

uint32_t saturating_u32(float value)
{
    // Negated so that NaN also lands here; casting it would be undefined.
    if (!(value > 0.0f))
        return 0;
    if (value >= 4294967295.0f)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

} // namespace

void BitrateState::set_from(uint32_t requested)
{
    target = std::max<uint32_t>(requested, 1000);
    // The floor cannot exceed the target: 6000 gives 2000, 3000 gives 1500 and 1200 gives 1200.
    floor = std::min(std::max<uint32_t>(target / 3, 1500), target);
    current = target;
}

void abr_check(BitrateState& state, uint64_t dropped_total, const std::function<bool(uint32_t)>& apply)
{
    // A total lower than the last one counts as no drops instead of wrapping to a huge difference.
    uint64_t delta = dropped_total >= state.dropped_at_last_check ? dropped_total - state.dropped_at_last_check : 0;
    state.dropped_at_last_check = dropped_total;
    if (delta > 2) {
        uint32_t lowered = std::max(saturating_u32(static_cast<float>(state.current) * 0.8f), state.floor);
        if (lowered < state.current && apply(lowered)) {
            logger(log_target)->warn("ABR: congestion detectada ({} pkts), bajando bitrate {} -> {} kbps", delta,
                                     state.current, lowered);
            state.current = lowered;
        }
        state.stable_checks = 0;
        return;
    }
    if (state.stable_checks < std::numeric_limits<uint32_t>::max())
        ++state.stable_checks;
    if (state.stable_checks >= 6 && state.current < state.target) {
        uint32_t up = saturating_u32(static_cast<float>(state.current) * 1.12f);
        uint32_t raised = std::min(up, state.target);
        if (up > state.current && apply(raised)) {
            logger(log_target)->info("ABR: red estable, recuperando bitrate {} -> {} kbps", state.current, raised);
            state.current = raised;
        }
        // Reset even when `apply` refuses, so the next attempt waits for six more checks.
        state.stable_checks = 0;
    }
}

} // namespace vl::media
