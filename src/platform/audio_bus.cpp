#include "platform/audio_bus.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vl::platform {

namespace {

// Takes up to 2n values from the front of `queue` into `mix`, scaled by `gain`.
void take_into(Guarded<SampleQueue>& queue, float gain, std::vector<float>& mix)
{
    queue.with([&](SampleQueue& values) {
        const size_t k = std::min(mix.size(), values.size());
        for (size_t i = 0; i < k; ++i)
            mix[i] += values[i] * gain;
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k));
    });
}

void empty(Guarded<SampleQueue>& queue)
{
    queue.with([](SampleQueue& values) { values.clear(); });
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

} // namespace

AudioBus::AudioBus()
{
    mic_queue.with([](SampleQueue& q) { q.reserve(queue_reserved_values); });
    system_queue.with([](SampleQueue& q) { q.reserve(queue_reserved_values); });
}

std::shared_ptr<AudioBus> new_audio_bus() { return std::make_shared<AudioBus>(); }

float soft_limit(float x)
{
    const float magnitude = std::fabs(x);
    if (magnitude <= 0.85f)
        return x;
    const float t = magnitude - 0.85f;
    const float bent = 0.85f + 0.15f * t / (t + 0.15f);
    return std::clamp(std::copysign(bent, x), -1.0f, 1.0f);
}

int16_t to_pcm16(float y)
{
    if (std::isnan(y))
        return 0;
    const float scaled = std::clamp(y * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<int16_t>(scaled);
}

std::vector<int16_t> mix_audio(AudioBus& bus, size_t frames)
{
    const float mic_gain = bus.mic_muted.load(std::memory_order_relaxed) ? 0.0f
                                                                         : bus.mic_gain.load(std::memory_order_relaxed);
    const float system_gain = bus.system_muted.load(std::memory_order_relaxed)
                                  ? 0.0f
                                  : bus.system_gain.load(std::memory_order_relaxed);
    std::vector<float> mix(2 * frames, 0.0f);
    take_into(bus.mic_queue, mic_gain, mix);
    take_into(bus.system_queue, system_gain, mix);

    std::vector<int16_t> pcm(mix.size());
    for (size_t i = 0; i < mix.size(); ++i)
        pcm[i] = to_pcm16(soft_limit(mix[i]));
    return pcm;
}

void set_audio_bus_active(AudioBus& bus, bool on)
{
    bus.active.store(on, std::memory_order_relaxed);
    if (!on) {
        empty(bus.mic_queue);
        empty(bus.system_queue);
    }
}

void reset_audio_bus(AudioBus& bus)
{
    bus.active.store(false, std::memory_order_seq_cst);
    empty(bus.mic_queue);
    empty(bus.system_queue);
    bus.active.store(true, std::memory_order_seq_cst);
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
    position_ -= static_cast<double>(n);
}

void trim_queue(SampleQueue& queue)
{
    if (queue.size() > queue_limit_values)
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - queue_limit_values));
}

float next_level(float level, float peak)
{
    const float v = std::clamp(peak * 1.35f, 0.0f, 1.0f);
    if (v > level)
        return 0.25f * level + 0.75f * v;
    const float decayed = 0.84f * level;
    return decayed < 0.005f ? 0.0f : decayed;
}

} // namespace vl::platform
