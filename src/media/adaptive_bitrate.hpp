#pragma once
// Adaptive bitrate: every check steps the main encoder's bitrate down on congestion and back
// up after a stable stretch, between a floor and the requested target.

#include <cstdint>
#include <functional>

namespace vl::media {

// The adaptive-bitrate state.
struct BitrateState {
    uint32_t target = 0;
    uint32_t floor = 0;
    uint32_t current = 0;
    bool adaptive = false;
    uint32_t stable_checks = 0;
    uint64_t dropped_at_last_check = 0;
    void set_from(uint32_t requested);
};

// One adaptive-bitrate check over the dropped-packet total; calls `apply` for a new bitrate
// and keeps it when `apply` accepts it.
void abr_check(BitrateState& state, uint64_t dropped_total, const std::function<bool(uint32_t)>& apply);

} // namespace vl::media
