#pragma once
// Latest-frame slots of the two video workers. The worker is the only writer and replaces the
// buffer for every frame; a published buffer is never modified.

#include "base/guarded.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vl::platform {

using FrameBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// Wraps storage as a published frame. Frames are always made this way (a mutable vector handed
// out as const), which lets the worker take the storage back once no reader holds it.
inline FrameBuffer make_frame_buffer(std::vector<uint8_t> storage = {})
{
    return std::make_shared<std::vector<uint8_t>>(std::move(storage));
}

// Screen or window capture: RGBA, exactly width * height * 4 bytes.
struct CaptureFrameSlot {
    FrameBuffer frame = make_frame_buffer();
    uint64_t frame_counter = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t source_width = 0; // captured size before halving
    uint32_t source_height = 0;
    float fps = 0.0f;
};

// Camera: RGBA, exactly width * height * 4 bytes.
struct FrameSlot {
    FrameBuffer frame = make_frame_buffer();
    uint64_t frame_counter = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float fps = 0.0f;
};

using SharedCaptureSlot = std::shared_ptr<Guarded<CaptureFrameSlot>>;
using SharedFrameSlot = std::shared_ptr<Guarded<FrameSlot>>;

// The storage of `buffer` when this is its only reference (capacity and bytes unchanged);
// otherwise the reference is given up and nothing comes back.
std::optional<std::vector<uint8_t>> try_reclaim_frame_buffer(FrameBuffer buffer);

// Storage for the next frame of `bytes` bytes: the reclaimed reuse candidate when no reader
// holds it any more, else a new allocation. Every byte is to be overwritten by the caller.
std::vector<uint8_t> next_frame_storage(FrameBuffer& reuse_candidate, size_t bytes);

// Frames per second over windows of at least 0.75 s; 0 until the first window has closed.
class FpsMeter {
public:
    explicit FpsMeter(std::chrono::steady_clock::time_point start) : window_start_(start) {}
    // Counts one frame at `now` and returns the measured value.
    float count_frame(std::chrono::steady_clock::time_point now);
    float value() const { return value_; }

private:
    std::chrono::steady_clock::time_point window_start_;
    uint32_t frames_ = 0;
    float value_ = 0.0f;
};

// Copies the slot when it holds a frame newer than `last_seen` (the buffer shared, not copied);
// nothing when it does not, or when the slot is broken.
template <class Slot>
std::optional<Slot> latest_frame(Guarded<Slot>& slot, uint64_t last_seen)
{
    auto copy = slot.with([&](Slot& s) -> std::optional<Slot> {
        if (s.frame_counter > last_seen && s.width != 0 && s.height != 0)
            return s;
        return std::nullopt;
    });
    return copy ? *copy : std::nullopt;
}

} // namespace vl::platform
