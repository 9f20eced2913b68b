#pragma once
// The audio bus between the two capture workers and the live pipeline, and the sample maths
// both sides share: packet conversion, resampling to 48 kHz, the 100 ms trim, the level meter,
// the mixer and its soft limiter. Everything is 32-bit float, so a mix is the same on every
// machine and in every build.

#include "base/guarded.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vl::platform {

inline constexpr uint32_t bus_sample_rate = 48000;
// 4800 stereo frames: 100 ms at 48 kHz.
inline constexpr size_t queue_limit_values = 9600;
inline constexpr size_t queue_reserved_values = 8192;

// Interleaved left, right at 48 kHz; always whole frames.
using SampleQueue = std::vector<float>;

struct AudioBus {
    AudioBus();

    Guarded<SampleQueue> mic_queue;
    Guarded<SampleQueue> system_queue;
    std::atomic<float> mic_gain {0.85f};
    std::atomic<float> system_gain {0.7f};
    std::atomic<bool> active {false};
    std::atomic<bool> mic_muted {false};
    std::atomic<bool> system_muted {false};
};

std::shared_ptr<AudioBus> new_audio_bus();

// 2n interleaved 16-bit values: both queues taken (at most 2n values each, muted ones emptied
// too), gains applied, soft-limited. Never waits for samples.
std::vector<int16_t> mix_audio(AudioBus& bus, size_t frames);
void set_audio_bus_active(AudioBus& bus, bool on);
void reset_audio_bus(AudioBus& bus);

// |x| up to 0.85 unchanged, above that bent towards 1 and limited to -1..1.
float soft_limit(float x);
// y × 32767, limited to the 16-bit range and truncated toward zero (NaN gives 0).
int16_t to_pcm16(float y);

// How the samples of a device packet are laid out.
enum class SampleLayout {
    S16,         // signed 16-bit integers
    F32,         // 32-bit floats
    Unsupported, // anything else: the packet yields nothing
};

// Converts `frames` frames of `channels` channels (0 counts as 1) to stereo: only the first two
// channels are read, a mono source gives left = right. Non-finite samples become 0. Every frame
// raises `peak`; the frames are appended to `out` only when `append`.
void convert_packet(const uint8_t* data, size_t frames, unsigned channels, SampleLayout layout, bool append,
                    std::vector<float>& out, float& peak);

// Linear resampler from the device rate to 48 kHz; the position and the last frame carry over
// from packet to packet, so the output is delayed by one input frame.
class Resampler {
public:
    explicit Resampler(uint32_t device_rate);

    // Appends the resampled stereo frames of `interleaved` to `out` (unchanged at 48 kHz or 0).
    void append(std::span<const float> interleaved, std::vector<float>& out);

private:
    struct Frame {
        float left;
        float right;
    };
    bool passthrough_;
    double step_;
    double position_ = 0.0;
    std::optional<Frame> previous_;
};

// Drops the oldest values until at most 9600 remain.
void trim_queue(SampleQueue& queue);

// One meter pass: rises fast towards 1.35 × peak, falls by 0.84 per quiet pass, 0 below 0.005.
float next_level(float level, float peak);

} // namespace vl::platform
