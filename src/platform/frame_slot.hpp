#pragma once
// Latest-frame slots of the two video workers. The worker is the only writer and replaces the
// buffer for every frame; a published buffer is never modified.

#include "base/guarded.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vl::platform {

using FrameBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// Screen or window capture: RGBA, exactly width * height * 4 bytes.
struct CaptureFrameSlot {
    FrameBuffer frame;
    uint64_t frame_counter = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float fps = 0.0f;
    uint32_t source_width = 0; // captured size before halving
    uint32_t source_height = 0;
};

// Camera: RGBA, exactly width * height * 4 bytes.
struct FrameSlot {
    FrameBuffer frame;
    uint64_t frame_counter = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float fps = 0.0f;
};

using SharedCaptureSlot = std::shared_ptr<Guarded<CaptureFrameSlot>>;
using SharedFrameSlot = std::shared_ptr<Guarded<FrameSlot>>;

} // namespace vl::platform
