#include "platform/audio.hpp"

#include "platform/pulse_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using vl::test::PrivatePulseServer;

using vl::test::eventually;

size_t queued(Guarded<SampleQueue>& queue)
{
    return queue.with([](SampleQueue& q) { return q.size(); }).value_or(0);
}

bool both_active(const AudioCapture& capture)
{
    AudioStatus s = audio_status(capture);
    return s.mic_active && s.system_active;
}

// The left channel of interleaved PCM.
std::vector<int16_t> left_of(const std::vector<int16_t>& pcm)
{
    std::vector<int16_t> left;
    for (size_t i = 0; i < pcm.size(); i += 2)
        left.push_back(pcm[i]);
    return left;
}

TEST(AudioCapture, StatusMetersAndInactiveBus)
{
    PrivatePulseServer pulse;
    ASSERT_FALSE(pulse.server().empty());
    AudioCapture capture = start_audio_capture(pulse.server());
    ASSERT_EQ(capture.workers.size(), 2u);
    ASSERT_TRUE(eventually([&] { return both_active(capture); }));

    AudioStatus status = audio_status(capture);
    EXPECT_EQ(status.mic_device, "Sine source at 440 Hz");
    EXPECT_EQ(status.system_device, "Altavoces_de_prueba");
    EXPECT_EQ(status.mic_sample_rate, 48000u);
    EXPECT_EQ(status.system_sample_rate, 44100u);

    // The sine (peak 0.5) drives the microphone meter; the silent sink leaves the system meter
    // at 0. While the bus is inactive nothing is queued.
    // The sine source delivers blocks of 325 ms: the meter jumps at each block (at least
    // 0.75 × 0.675) and decays between them.
    EXPECT_TRUE(eventually([&] { return capture.mic_level->load() > 0.5f; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(capture.mic_level->load(), 0.676f);
    EXPECT_EQ(capture.system_level->load(), 0.0f);
    EXPECT_EQ(queued(capture.bus->mic_queue), 0u);
    EXPECT_EQ(queued(capture.bus->system_queue), 0u);

    // Active: the microphone alone (system muted) comes out at gain × amplitude.
    capture.bus->system_muted = true;
    reset_audio_bus(*capture.bus);
    ASSERT_TRUE(eventually([&] { return queued(capture.bus->mic_queue) >= 4096; }));
    auto left = left_of(mix_audio(*capture.bus, 1024));
    const int16_t peak = *std::max_element(left.begin(), left.end());
    EXPECT_NEAR(peak, 0.85 * 0.5 * 32767, 0.03 * 32767);
    EXPECT_EQ(queued(capture.bus->system_queue) % 2, 0u);

    set_audio_bus_active(*capture.bus, false);
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(queued(capture.bus->mic_queue), 9600u);

    stop_audio_capture(capture);
    EXPECT_TRUE(capture.workers.empty());
}

TEST(AudioCapture, SystemToneReachesMixWithoutGaps)
{
    PrivatePulseServer pulse;
    ASSERT_FALSE(pulse.server().empty());
    AudioCapture capture = start_audio_capture(pulse.server());
    ASSERT_TRUE(eventually([&] { return both_active(capture); }));
    capture.bus->mic_muted = true;
    reset_audio_bus(*capture.bus);

    auto tone = pulse.play_tone(440, 0.5f, 2.0);
    // Pull whole blocks as they arrive, as the pipeline would at its pace.
    std::vector<int16_t> left;
    float loudest = 0.0f;
    const auto end = std::chrono::steady_clock::now() + 8s;
    bool tone_over = false;
    while (std::chrono::steady_clock::now() < end) {
        while (queued(capture.bus->system_queue) >= 2048) {
            auto block = left_of(mix_audio(*capture.bus, 1024));
            left.insert(left.end(), block.begin(), block.end());
        }
        loudest = std::max(loudest, capture.system_level->load());
        if (!tone.running() && !tone_over) {
            tone_over = true;
        } else if (tone_over && capture.system_level->load() == 0.0f) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(tone_over);
    // The meter rose with the tone (peak 0.5 → about 0.675) and fell back to 0 after it.
    EXPECT_GT(loudest, 0.6f);
    EXPECT_EQ(capture.system_level->load(), 0.0f);
    // The microphone was muted, but its queue was emptied with every block.
    EXPECT_LT(queued(capture.bus->mic_queue), 9600u);

    auto loud = [](int16_t v) { return std::abs(v) > 1000; };
    auto first = std::find_if(left.begin(), left.end(), loud);
    auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
    ASSERT_NE(first, left.end());
    const long frames = last - first;
    EXPECT_NEAR(frames, 96000, 1500);
    // At gain × amplitude, and continuous: no run of silence, no jump from dropped samples.
    const int16_t peak = *std::max_element(first, last);
    EXPECT_NEAR(peak, 0.7 * 0.5 * 32767, 0.03 * 32767);
    int quiet_run = 0;
    int longest_quiet = 0;
    int largest_step = 0;
    // The tone's own ending edge, smoothed by the sink's resampler, is left out.
    for (auto it = first; it + 1 < last - 8; ++it) {
        quiet_run = std::abs(*it) < 50 ? quiet_run + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet_run);
        largest_step = std::max(largest_step, std::abs(*(it + 1) - *it));

    }
    EXPECT_LE(longest_quiet, 2);
    // A 440 Hz sine of 11468 moves at most about 660 per sample at 48 kHz.
    EXPECT_LT(largest_step, 1000);
}

TEST(AudioCapture, NoServerLeavesInitialStatus)
{
    vl::test::TempDir dir;
    AudioCapture capture = start_audio_capture("unix:" + (dir / "nothing").string());
    EXPECT_EQ(capture.workers.size(), 2u);
    std::this_thread::sleep_for(100ms);
    stop_audio_capture(capture);
    EXPECT_EQ(audio_status(capture), default_audio_status());
    EXPECT_EQ(capture.mic_level->load(), 0.0f);
    EXPECT_EQ(capture.system_level->load(), 0.0f);
}

TEST(AudioCapture, MonitorAsDefaultSourceIsNoMicrophone)
{
    PrivatePulseServer pulse("vl_speakers.monitor");
    ASSERT_FALSE(pulse.server().empty());
    AudioCapture capture = start_audio_capture(pulse.server());
    ASSERT_TRUE(eventually([&] { return audio_status(capture).system_active; }));
    std::this_thread::sleep_for(100ms);
    AudioStatus status = audio_status(capture);
    EXPECT_FALSE(status.mic_active);
    EXPECT_EQ(status.mic_device, "Microfono predeterminado (WASAPI)");
}

TEST(AudioCapture, StopDuringStartUpReturns)
{
    // A server socket that takes the connection but never answers: the workers wait in their
    // start-up, and stop still returns at once.
    vl::test::TempDir dir;
    const std::string path = (dir / "silent").string();
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    AudioCapture capture = start_audio_capture("unix:" + path);
    std::this_thread::sleep_for(100ms);
    stop_audio_capture(capture);
    EXPECT_TRUE(capture.workers.empty());
    EXPECT_EQ(audio_status(capture), default_audio_status());
    close(listener);
}

} // namespace
} // namespace vl::platform
