/*
 * Carries sound from the capture side to the pipeline through one locked queue per input. On the
 * way in, device packets become stereo floats in convert_packet, Resampler brings them to 48 kHz,
 * and AudioBus::append queues them and trims the oldest. On the way out, mix takes from both
 * queues, applies the gains, sums in float and ends with soft_limit and to_pcm16. Each mix also
 * tells the queue's bound that somebody is pulling, which decides how much the next append may
 * keep.
 */
#include "platform/audio_bus.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vl::platform {

namespace {

// An infinity let through would turn into NaN in soft_limit (infinity divided by infinity) and
// would also linger in the resampler's held frame.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

} // namespace

void trim_queue(SampleQueue& queue, size_t limit)
{
    // With 10000 values and a limit of 9600 the first 400 go, which is 200 stereo frames. Left and
    // right stay aligned as long as both the size and the limit are even.
    if (queue.size() > limit)
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - limit));
}

size_t QueueBound::limit_after_append(size_t values, std::chrono::steady_clock::time_point now)
{
    recent_.push_back({now, values});
    recent_values_ += values;
    // recent_values_ is kept equal to the sum over recent_. An arrival exactly 100 ms old still
    // counts, because the comparison is strict.
    while (!recent_.empty() && now - recent_.front().at > pull_window) {
        recent_values_ -= recent_.front().values;
        recent_.pop_front();
    }
    // If the last pull was 20 ms ago and a block of 48000 values arrives alone, the limit is 9600
    // + 48000 = 57600 and the block survives whole. Without a recent pull it is cut to 9600.
    const bool pulling = last_pull_ && now - *last_pull_ <= pull_window;
    return pulling ? queue_limit_values + recent_values_ : queue_limit_values;
}

AudioBus::Input::Input(float initial_gain) : gain(initial_gain)
{
    queue.with([](Queue& q) { q.values.reserve(queue_reserved_values); });
}

AudioBus::AudioBus(const Clock& clock)
    : clock_(clock), mic_(default_mic_gain_percent / 100.0f), system_(default_system_gain_percent / 100.0f)
{
}

void AudioBus::set_gain(AudioInput which, float gain) { input(which).gain.store(gain, std::memory_order_relaxed); }

void AudioBus::set_muted(AudioInput which, bool muted) { input(which).muted.store(muted, std::memory_order_relaxed); }

float AudioBus::gain(AudioInput which) const { return input(which).gain.load(std::memory_order_relaxed); }

bool AudioBus::muted(AudioInput which) const { return input(which).muted.load(std::memory_order_relaxed); }

bool AudioBus::active() const { return active_.load(std::memory_order_relaxed); }

float AudioBus::effective_gain(const Input& in)
{
    // Muting is a gain of zero, not a skipped queue: the values are still consumed, so unmuting
    // does not play old sound.
    return in.muted.load(std::memory_order_relaxed) ? 0.0f : in.gain.load(std::memory_order_relaxed);
}

// Takes up to 2n values from the front of the input's queue into `mix`, scaled by `gain`.
void AudioBus::take_into(Input& from, float gain, std::vector<float>& mix)
{
    const auto now = clock_.now();
    from.queue.with([&](Queue& q) {
        // A queue shorter than the request fills only the front of `mix`; the rest keeps what it
        // had, silence or the other input.
        const size_t k = std::min(mix.size(), q.values.size());
        for (size_t i = 0; i < k; ++i)
            mix[i] += q.values[i] * gain;
        q.values.erase(q.values.begin(), q.values.begin() + static_cast<std::ptrdiff_t>(k));
        // Recorded even when the queue was empty, since what matters is that the pipeline asked.
        q.bound.pulled(now);
    });
}

std::vector<int16_t> AudioBus::mix(size_t frames)
{
    const float mic_gain = effective_gain(mic_);
    const float system_gain = effective_gain(system_);
    // The sum of both inputs may exceed 1, so limiting waits until both have been added.
    std::vector<float> mixed(2 * frames, 0.0f);
    take_into(mic_, mic_gain, mixed);
    take_into(system_, system_gain, mixed);

    std::vector<int16_t> pcm(mixed.size());
    for (size_t i = 0; i < mixed.size(); ++i)
        pcm[i] = to_pcm16(soft_limit(mixed[i]));
    return pcm;
}

void AudioBus::set_active(bool on)
{
    active_.store(on, std::memory_order_relaxed);
    if (!on) {
        // A pass that began while active may still append: it finds the 100 ms bound.
        mic_.queue.with([](Queue& q) {
            q.values.clear();
            q.bound.stopped();
        });
        system_.queue.with([](Queue& q) {
            q.values.clear();
            q.bound.stopped();
        });
    }
}

void AudioBus::reset()
{
    active_.store(false, std::memory_order_seq_cst);
    const auto now = clock_.now();
    for (Input* in : {&mic_, &system_})
        in->queue.with([&](Queue& q) {
            // Counting as pulled from now lets a large block that arrives before the first mix
            // keep its extended limit.
            q.values.clear();
            q.bound.pulled(now);
        });
    active_.store(true, std::memory_order_seq_cst);
}

void AudioBus::append(AudioInput which, std::span<const float> values)
{
    const auto now = clock_.now();
    // Insert and trim share one lock, so a mix never sees the queue above its limit.
    input(which).queue.with([&](Queue& q) {
        q.values.insert(q.values.end(), values.begin(), values.end());
        trim_queue(q.values, q.bound.limit_after_append(values.size(), now));
    });
}

size_t AudioBus::queued(AudioInput which)
{
    return input(which).queue.with([](Queue& q) { return q.values.size(); }).value_or(0);
}

std::shared_ptr<AudioBus> new_audio_bus(const Clock& clock) { return std::make_shared<AudioBus>(clock); }

std::vector<int16_t> mix_audio(AudioBus& bus, size_t frames) { return bus.mix(frames); }

void set_audio_bus_active(AudioBus& bus, bool on) { bus.set_active(on); }

void reset_audio_bus(AudioBus& bus) { bus.reset(); }

float soft_limit(float x)
{
    const float magnitude = std::fabs(x);
    if (magnitude <= 0.85f)
        return x;
    const float t = magnitude - 0.85f;
    // The curve meets the straight part at 0.85 with the same slope, so there is no audible
    // corner. For x = 1.0, t is 0.15 and the result 0.85 + 0.15 × 0.5 = 0.925.
    const float bent = 0.85f + 0.15f * t / (t + 0.15f);
    return std::clamp(std::copysign(bent, x), -1.0f, 1.0f);
}

int16_t to_pcm16(float y)
{
    // std::clamp passes NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(y))
        return 0;
    const float scaled = std::clamp(y * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<int16_t>(scaled);
}

void convert_packet(const uint8_t* data, size_t frames, unsigned channels, SampleLayout layout, bool append,
                    std::vector<float>& out, float& peak)
{
    const size_t c = channels == 0 ? 1 : channels;
    size_t sample_bytes = 0;
    switch (layout) {
    case SampleLayout::S16:
        sample_bytes = 2;
        break;
    case SampleLayout::F32:
        sample_bytes = 4;
        break;
    case SampleLayout::Unsupported:
        return;
    }
    const size_t stride = c * sample_bytes;
    // The bytes are copied with memcpy because a packet need not be aligned for its sample type.
    auto sample = [&](const uint8_t* at) -> float {
        if (layout == SampleLayout::S16) {
            int16_t v;
            std::memcpy(&v, at, sizeof v);
            return static_cast<float>(v) * (1.0f / 32768.0f);
        }
        float v;
        std::memcpy(&v, at, sizeof v);
        return finite_or_zero(v);
    };
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t* frame = data + f * stride;
        const float left = sample(frame);
        const float right = channels >= 2 ? sample(frame + sample_bytes) : left;
        // `peak` is raised even when nothing is appended, so a caller that discards the sound can
        // still meter it.
        peak = std::max({peak, std::fabs(left), std::fabs(right)});
        if (append) {
            out.push_back(left);
            out.push_back(right);
        }
    }
}

Resampler::Resampler(uint32_t device_rate)
    : passthrough_(device_rate == bus_sample_rate || device_rate == 0),
      step_(static_cast<double>(device_rate) / static_cast<double>(bus_sample_rate))
{
}

void Resampler::append(std::span<const float> interleaved, std::vector<float>& out)
{
    const size_t n = interleaved.size() / 2;
    if (passthrough_) {
        out.insert(out.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(2 * n));
        return;
    }
    if (n == 0)
        return;
    auto frame = [&](size_t i) { return Frame {interleaved[2 * i], interleaved[2 * i + 1]}; };
    if (!previous_) {
        previous_ = frame(0);
        position_ = 0.0;
    }
    // Position i stands for the frame before frame i, so interpolation never needs a frame that
    // has not arrived. At 24000 Hz the step is 0.5, and a first packet f0, f1 gives f0, f0, f0 and
    // the midpoint of f0 and f1.
    while (position_ < static_cast<double>(n)) {
        const size_t i = static_cast<size_t>(std::floor(position_));
        const Frame a = i == 0 ? *previous_ : frame(i - 1);
        const Frame b = frame(i);
        const float t = static_cast<float>(position_ - static_cast<double>(i));
        out.push_back(a.left * (1.0f - t) + b.left * t);
        out.push_back(a.right * (1.0f - t) + b.right * t);
        position_ += step_;
    }
    previous_ = frame(n - 1);
    // The remainder may span a whole packet: at 96000 Hz with one-frame packets, every second
    // packet yields nothing.
    position_ -= static_cast<double>(n);
}

float next_level(float level, float peak)
{
    // From level 0, a peak of 0.5 gives v = 0.675 and a new level of about 0.506. The cutoff below
    // lets the decay reach exactly 0.
    const float v = std::clamp(peak * 1.35f, 0.0f, 1.0f);
    if (v > level)
        return 0.25f * level + 0.75f * v;
    const float decayed = 0.84f * level;
    return decayed < 0.005f ? 0.0f : decayed;
}

} // namespace vl::platform
