#pragma once
// The audio bus between the two capture workers and the live pipeline, and the sample maths
// both sides share: packet conversion, resampling to 48 kHz, the queue bound, the level meter,
// the mixer and its soft limiter. Everything is 32-bit float, so a mix is the same on every
// machine and in every build; only the mixer's result is 16-bit.

#include "base/clock.hpp"
#include "base/guarded.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Drops the oldest values until at most `limit` remain.
void trim_queue(SampleQueue& queue, size_t limit = queue_limit_values);

// How many values one queue may keep after an append. Nobody pulling (no pull for
// `pull_window`, or none yet): 9600, so a stalled pipeline finds at most 100 ms of old sound.
// While the pipeline pulls: 9600 plus whatever arrived within the last `pull_window`, so a
// block that a server hands over whole (seconds of sound at once, in one piece or several)
// waits to be pulled instead of being cut, and a standing backlog still cannot grow.
class QueueBound {
public:
    static constexpr std::chrono::milliseconds pull_window {100};

    // The pipeline took values (or is about to start taking them).
    void pulled(std::chrono::steady_clock::time_point now) { last_pull_ = now; }
    // The pipeline has ended: nobody pulls until the next start.
    void stopped() { last_pull_.reset(); }
    // Records an append of `values` and returns the limit the queue is trimmed to.
    size_t limit_after_append(size_t values, std::chrono::steady_clock::time_point now);

private:
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        size_t values;
    };
    std::optional<std::chrono::steady_clock::time_point> last_pull_;
    std::deque<Arrival> recent_;
    size_t recent_values_ = 0;
};

enum class AudioInput { Microphone, System };

class AudioBus {
public:
    // `clock` tells the queue bound whether the pipeline is pulling; it outlives the bus.
    explicit AudioBus(const Clock& clock = SystemClock::instance());

    // The studio window's controls, written every frame.
    void set_gain(AudioInput input, float gain);
    void set_muted(AudioInput input, bool muted);
    float gain(AudioInput input) const;
    bool muted(AudioInput input) const;

    // True while a live pipeline runs; the workers read it once per pass.
    bool active() const;

    // The pipeline's side (see the free functions below).
    std::vector<int16_t> mix(size_t frames);
    void set_active(bool on);
    void reset();

    // A worker's side: appends 48 kHz stereo values to the input's queue, then trims it.
    void append(AudioInput input, std::span<const float> values);
    // How many values wait in the input's queue (0 when its record is broken).
    size_t queued(AudioInput input);

private:
    friend struct AudioBusProbe; // tests reach the queues' records

    struct Queue {
        SampleQueue values;
        QueueBound bound;
    };
    struct Input {
        explicit Input(float initial_gain);
        Guarded<Queue> queue;
        std::atomic<float> gain;
        std::atomic<bool> muted {false};
    };

    Input& input(AudioInput which) { return which == AudioInput::Microphone ? mic_ : system_; }
    const Input& input(AudioInput which) const { return which == AudioInput::Microphone ? mic_ : system_; }
    static float effective_gain(const Input& in);
    void take_into(Input& from, float gain, std::vector<float>& mix);

    const Clock& clock_;
    Input mic_;
    Input system_;
    std::atomic<bool> active_ {false};
};

// The two channels' gains until the settings give theirs, in percent as the settings hold them.
inline constexpr float default_mic_gain_percent = 85.0f;
inline constexpr float default_system_gain_percent = 70.0f;

// A bus with the initial values: the default gains, inactive, unmuted.
std::shared_ptr<AudioBus> new_audio_bus(const Clock& clock = SystemClock::instance());

// 2n interleaved 16-bit values: both queues taken (at most 2n values each, muted ones emptied
// too), gains applied, soft-limited. Never waits for samples.
std::vector<int16_t> mix_audio(AudioBus& bus, size_t frames);
void set_audio_bus_active(AudioBus& bus, bool on);
// Empties both queues and activates the bus; the pipeline counts as pulling from here on.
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

// One meter pass: rises fast towards 1.35 × peak, falls by 0.84 per quiet pass, 0 below 0.005.
float next_level(float level, float peak);

} // namespace vl::platform
