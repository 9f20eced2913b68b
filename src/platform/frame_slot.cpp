#include "platform/frame_slot.hpp"

namespace vl::platform {

std::optional<std::vector<uint8_t>> try_reclaim_frame_buffer(FrameBuffer buffer)
{
    // Only the worker ever copies from its own reference, so a count of one cannot grow under us.
    if (!buffer || buffer.use_count() != 1)
        return std::nullopt;
    // Every frame buffer is made as a mutable vector and only handed out as const.
    auto storage = std::move(const_cast<std::vector<uint8_t>&>(*buffer));
    return storage;
}

std::vector<uint8_t> next_frame_storage(FrameBuffer& reuse_candidate, size_t bytes)
{
    auto storage = try_reclaim_frame_buffer(std::move(reuse_candidate));
    reuse_candidate.reset();
    std::vector<uint8_t> out = storage ? std::move(*storage) : std::vector<uint8_t>();
    out.resize(bytes);
    return out;
}

float FpsMeter::count_frame(std::chrono::steady_clock::time_point now)
{
    ++frames_;
    float seconds = std::chrono::duration<float>(now - window_start_).count();
    if (seconds >= 0.75f) {
        value_ = static_cast<float>(frames_) / seconds;
        window_start_ = now;
        frames_ = 0;
    }
    return value_;
}

} // namespace vl::platform
