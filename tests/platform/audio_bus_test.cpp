#include "platform/audio_bus.hpp"

#include "support/broken_record.hpp"
#include "support/manual_clock.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>

namespace vl::platform {

// Sets a queue's contents as a worker's appends would have left them.
struct AudioBusProbe {
    static void fill(AudioBus& bus, AudioInput input, size_t count, float value)
    {
        bus.input(input).queue.with([&](AudioBus::Queue& q) { q.values.assign(count, value); });
    }
    static size_t capacity(AudioBus& bus, AudioInput input)
    {
        return bus.input(input).queue.with([](AudioBus::Queue& q) { return q.values.capacity(); }).value_or(0);
    }
    static void break_queue(AudioBus& bus, AudioInput input) { vl::test::break_record(bus.input(input).queue); }
};

namespace {

constexpr AudioInput mic = AudioInput::Microphone;
constexpr AudioInput sys = AudioInput::System;

void fill(AudioBus& bus, AudioInput input, size_t count, float value)
{
    AudioBusProbe::fill(bus, input, count, value);
}

TEST(AudioBus, InitialValues)
{
    auto bus = new_audio_bus();
    EXPECT_EQ(bus->gain(mic), 0.85f);
    EXPECT_EQ(bus->gain(sys), 0.7f);
    EXPECT_FALSE(bus->active());
    EXPECT_FALSE(bus->muted(mic));
    EXPECT_FALSE(bus->muted(sys));
    EXPECT_GE(AudioBusProbe::capacity(*bus, mic), 8192u);
    EXPECT_GE(AudioBusProbe::capacity(*bus, sys), 8192u);
}

TEST(AudioBus, LimiterAndConversion)
{
    struct Case {
        float mixed;
        int16_t pcm;
    } cases[] = {
        {2.0f, 32199}, {-0.5f, -16383}, {0.85f, 27851}, {1.0f, 30309}, {-1.0f, -30309},
        {0.0f, 0},     {1000.0f, 32766}, {-2.0f, -32199},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_pcm16(soft_limit(c.mixed)), c.pcm) << c.mixed;
    // Nothing non-finite ever reaches the integer conversion as NaN.
    EXPECT_EQ(to_pcm16(soft_limit(std::numeric_limits<float>::quiet_NaN())), 0);
    EXPECT_EQ(to_pcm16(soft_limit(std::numeric_limits<float>::infinity())), 0);
}

TEST(AudioBus, MixWithShortQueuesGainsAndMutes)
{
    auto bus = new_audio_bus();
    // Both empty: silence.
    EXPECT_EQ(mix_audio(*bus, 1024), std::vector<int16_t>(2048, 0));

    // A queue of 100 values fills only the first 100 positions.
    fill(*bus, mic, 100, 0.5f);
    fill(*bus, sys, 3000, 0.25f);
    auto pcm = mix_audio(*bus, 1024);
    ASSERT_EQ(pcm.size(), 2048u);
    const int16_t both = to_pcm16(soft_limit(0.5f * 0.85f + 0.25f * 0.7f));
    const int16_t system_only = to_pcm16(soft_limit(0.0f + 0.25f * 0.7f));
    EXPECT_EQ(pcm[0], both);
    EXPECT_EQ(pcm[99], both);
    EXPECT_EQ(pcm[100], system_only);
    EXPECT_EQ(pcm[2047], system_only);
    EXPECT_EQ(bus->queued(mic), 0u);
    EXPECT_EQ(bus->queued(sys), 3000u - 2048u);

    // A muted source contributes nothing, but its queue is emptied all the same.
    fill(*bus, mic, 2048, 0.5f);
    fill(*bus, sys, 0, 0.0f);
    bus->set_muted(mic, true);
    EXPECT_EQ(mix_audio(*bus, 1024), std::vector<int16_t>(2048, 0));
    EXPECT_EQ(bus->queued(mic), 0u);
}

TEST(AudioBus, ActiveResetAndDeactivate)
{
    auto bus = new_audio_bus();
    fill(*bus, mic, 10, 0.1f);
    fill(*bus, sys, 10, 0.1f);
    reset_audio_bus(*bus);
    EXPECT_TRUE(bus->active());
    EXPECT_EQ(bus->queued(mic), 0u);
    EXPECT_EQ(bus->queued(sys), 0u);

    fill(*bus, mic, 10, 0.1f);
    set_audio_bus_active(*bus, true);
    EXPECT_EQ(bus->queued(mic), 10u);
    set_audio_bus_active(*bus, false);
    EXPECT_FALSE(bus->active());
    EXPECT_EQ(bus->queued(mic), 0u);
}

TEST(AudioBus, BrokenQueueCountsAsEmpty)
{
    auto bus = new_audio_bus();
    fill(*bus, mic, 2048, 0.5f);
    AudioBusProbe::break_queue(*bus, mic);
    EXPECT_EQ(mix_audio(*bus, 1024), std::vector<int16_t>(2048, 0));
}

template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values)
{
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(AudioBus, PacketConversion)
{
    std::vector<float> out;
    float peak = 0.0f;

    // 16-bit stereo: -32768 becomes exactly -1.
    auto s16 = bytes_of<int16_t>({-32768, 16384, 0, -16384});
    convert_packet(s16.data(), 2, 2, SampleLayout::S16, true, out, peak);
    EXPECT_EQ(out, (std::vector<float> {-1.0f, 0.5f, 0.0f, -0.5f}));
    EXPECT_EQ(peak, 1.0f);

    // Mono: right = left. Four channels: only the first two read.
    out.clear();
    peak = 0.0f;
    auto mono = bytes_of<float>({0.25f, -0.75f});
    convert_packet(mono.data(), 2, 1, SampleLayout::F32, true, out, peak);
    EXPECT_EQ(out, (std::vector<float> {0.25f, 0.25f, -0.75f, -0.75f}));
    EXPECT_EQ(peak, 0.75f);
    out.clear();
    auto quad = bytes_of<float>({0.1f, 0.2f, 0.9f, 0.9f});
    peak = 0.0f;
    convert_packet(quad.data(), 1, 4, SampleLayout::F32, true, out, peak);
    EXPECT_EQ(out, (std::vector<float> {0.1f, 0.2f}));
    EXPECT_EQ(peak, 0.2f);

    // Non-finite samples become 0, so the limiter never sees them.
    out.clear();
    peak = 0.0f;
    auto bad = bytes_of<float>({std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::infinity(), 0.5f});
    convert_packet(bad.data(), 2, 2, SampleLayout::F32, true, out, peak);
    EXPECT_EQ(out, (std::vector<float> {0.0f, 0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(peak, 0.5f);

    // Inactive: the peak still rises, nothing is appended. Unsupported layouts yield nothing.
    out.clear();
    peak = 0.0f;
    convert_packet(s16.data(), 2, 2, SampleLayout::S16, false, out, peak);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(peak, 1.0f);
    peak = 0.0f;
    convert_packet(s16.data(), 2, 2, SampleLayout::Unsupported, true, out, peak);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(peak, 0.0f);
}

TEST(AudioBus, ResampleAcrossSplitPackets)
{
    // 44100 Hz: 441 input frames give 480 output frames on average, however they are split.
    Resampler resampler(44100);
    std::vector<float> out;
    size_t input_frames = 0;
    const size_t sizes[] = {441, 100, 341, 1, 440, 882, 7, 434};
    for (size_t n : sizes) {
        std::vector<float> packet(2 * n);
        for (size_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(input_frames + i);
            packet[2 * i] = v;
            packet[2 * i + 1] = -v;
        }
        input_frames += n;
        resampler.append(packet, out);
    }
    ASSERT_EQ(input_frames, 441u * 6);
    EXPECT_EQ(out.size() / 2, 480u * 6);
    // The ramp comes out as a ramp delayed by one input frame: output k lies at input k × step − 1.
    for (size_t k = 2; k < out.size() / 2; ++k) {
        const double expected = static_cast<double>(k) * 0.91875 - 1.0;
        ASSERT_NEAR(out[2 * k], expected, 2e-3) << k;
        ASSERT_EQ(out[2 * k + 1], -out[2 * k]) << k;
    }
    // The first frame is its own predecessor.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);

    // 48000 Hz passes unchanged, with no delay.
    Resampler same(48000);
    std::vector<float> unchanged;
    same.append(std::vector<float> {0.1f, 0.2f, 0.3f, 0.4f}, unchanged);
    EXPECT_EQ(unchanged, (std::vector<float> {0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(AudioBus, TrimKeepsNewest9600)
{
    SampleQueue queue(10000);
    std::iota(queue.begin(), queue.end(), 0.0f);
    trim_queue(queue);
    ASSERT_EQ(queue.size(), 9600u);
    EXPECT_EQ(queue.front(), 400.0f);
    EXPECT_EQ(queue.back(), 9999.0f);
    SampleQueue small(9600, 1.0f);
    trim_queue(small);
    EXPECT_EQ(small.size(), 9600u);
}

void advance_to(vl::test::ManualClock& clock, std::chrono::nanoseconds t) { clock.advance(t - clock.elapsed()); }

// Values lost by the bound while the pipeline pulls 1024 frames every 21.3 ms and a server
// hands over `block_frames` frames every block period, in `pieces` parts 0.1 ms apart.
size_t lost_while_pulling(size_t block_frames, size_t pieces, std::chrono::nanoseconds run)
{
    using std::chrono::nanoseconds;
    vl::test::ManualClock clock;
    AudioBus bus(clock);
    bus.set_gain(mic, 1.0f);
    reset_audio_bus(bus);
    const nanoseconds pull_period(1024ll * 1'000'000'000 / 48000);
    const nanoseconds block_period(static_cast<int64_t>(block_frames) * 1'000'000'000 / 48000);
    const std::vector<float> piece(2 * block_frames / pieces, 0.25f);
    nanoseconds next_pull(25'000'000);
    nanoseconds next_block(3'000'000);
    size_t appended = 0;
    size_t taken = 0;
    while (next_block < run) {
        if (next_pull < next_block) {
            advance_to(clock, next_pull);
            for (int16_t v : mix_audio(bus, 1024))
                taken += v != 0;
            next_pull += pull_period;
        } else {
            for (size_t p = 0; p < pieces; ++p) {
                advance_to(clock, next_block + nanoseconds(100'000 * p));
                bus.append(mic, piece);
                appended += piece.size();
            }
            next_block += block_period;
        }
    }
    return appended - taken - bus.queued(mic);
}

TEST(AudioBus, BoundKeepsWholeBlocksWhilePulled)
{
    using namespace std::chrono_literals;
    struct Case {
        size_t block_frames;
        size_t pieces;
    } cases[] = {{480, 1}, {4800, 1}, {96000, 1}, {96000, 7}, {88200, 6}};
    for (const Case& c : cases)
        EXPECT_EQ(lost_while_pulling(c.block_frames, c.pieces, 6s), 0u) << c.block_frames << " in " << c.pieces;
}

TEST(AudioBus, BoundWithoutPullsStaysAt100ms)
{
    using namespace std::chrono_literals;
    const std::vector<float> block(192000, 0.25f); // 2 s
    const std::vector<float> fragment(960, 0.25f); // 10 ms

    // Never pulled: every append leaves at most 9600 values, the newest.
    vl::test::ManualClock clock;
    AudioBus idle(clock);
    fill(idle, mic, 9000, 0.5f);
    idle.append(mic, std::vector<float>(1000, 0.25f));
    EXPECT_EQ(idle.queued(mic), 9600u);
    idle.append(mic, block);
    EXPECT_EQ(idle.queued(mic), 9600u);

    // Pulled, then stalled: a block that arrives just after the last pull is kept whole with
    // up to 100 ms before it; once nobody has pulled for 100 ms the queue is back to 9600.
    AudioBus stalled(clock);
    reset_audio_bus(stalled);
    mix_audio(stalled, 1024);
    advance_to(clock, 20ms);
    stalled.append(mic, block);
    EXPECT_EQ(stalled.queued(mic), block.size());
    for (auto t = 30ms; t <= 300ms; t += 10ms) {
        advance_to(clock, t);
        stalled.append(mic, fragment);
        EXPECT_LE(stalled.queued(mic), t > 120ms ? 9600u : 9600u + block.size() + 10 * fragment.size()) << t.count();
    }
    EXPECT_EQ(stalled.queued(mic), 9600u);

    // Deactivated right after a pull: an append of the worker's last pass finds the 100 ms bound.
    AudioBus ended(clock);
    reset_audio_bus(ended);
    mix_audio(ended, 1024);
    set_audio_bus_active(ended, false);
    ended.append(mic, block);
    EXPECT_EQ(ended.queued(mic), 9600u);
}

TEST(AudioBus, MeterAttackAndDecay)
{
    float level = next_level(0.0f, 0.5f);
    EXPECT_FLOAT_EQ(level, 0.50625f);
    EXPECT_EQ(next_level(0.0f, 5.0f), 0.75f); // v limited to 1
    // Quiet passes: ×0.84 each, 0 once below 0.005.
    int passes = 0;
    float previous = level;
    while (level > 0.0f) {
        previous = level;
        level = next_level(level, 0.0f);
        if (level > 0.0f) {
            EXPECT_FLOAT_EQ(level, previous * 0.84f);
        }
        ++passes;
    }
    EXPECT_LT(previous * 0.84f, 0.005f);
    EXPECT_EQ(passes, 27);
}

} // namespace
} // namespace vl::platform
