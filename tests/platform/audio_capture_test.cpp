#include "platform/audio.hpp"

#include "platform/pulse_server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include "support/eventually.hpp"
#include "support/threads.hpp"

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

constexpr AudioInput mic = AudioInput::Microphone;
constexpr AudioInput sys = AudioInput::System;

// The two workers' threads that are still running.
size_t running_workers()
{
    return vl::test::threads_named("zqk-wasapi-mic") + vl::test::threads_named("zqk-wasapi-loopback");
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
    EXPECT_TRUE(eventually([&] { return capture.level(mic) > 0.5f; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(capture.level(mic), 0.676f);
    EXPECT_EQ(capture.level(sys), 0.0f);
    EXPECT_EQ(capture.bus()->queued(mic), 0u);
    EXPECT_EQ(capture.bus()->queued(sys), 0u);

    // Active: the microphone alone (system muted) comes out at gain × amplitude.
    capture.bus()->set_muted(sys, true);
    reset_audio_bus(*capture.bus());
    ASSERT_TRUE(eventually([&] { return capture.bus()->queued(mic) >= 4096; }));
    auto left = left_of(mix_audio(*capture.bus(), 1024));
    const int16_t peak = *std::max_element(left.begin(), left.end());
    EXPECT_NEAR(peak, 0.85 * 0.5 * 32767, 0.03 * 32767);
    EXPECT_EQ(capture.bus()->queued(sys) % 2, 0u);

    set_audio_bus_active(*capture.bus(), false);
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(capture.bus()->queued(mic), 9600u);

    stop_audio_capture(capture);
    EXPECT_TRUE(eventually([] { return running_workers() == 0; }));
}

TEST(AudioCapture, SystemToneReachesMixWithoutGaps)
{
    PrivatePulseServer pulse;
    ASSERT_FALSE(pulse.server().empty());
    AudioCapture capture = start_audio_capture(pulse.server());
    ASSERT_TRUE(eventually([&] { return both_active(capture); }));
    capture.bus()->set_muted(mic, true);
    reset_audio_bus(*capture.bus());

    auto tone = pulse.play_tone(440, 0.5f, 2.0);
    // Pull whole blocks as they arrive, as the pipeline would at its pace.
    std::vector<int16_t> left;
    float loudest = 0.0f;
    const auto end = std::chrono::steady_clock::now() + 8s;
    bool tone_over = false;
    while (std::chrono::steady_clock::now() < end) {
        while (capture.bus()->queued(sys) >= 2048) {
            auto block = left_of(mix_audio(*capture.bus(), 1024));
            left.insert(left.end(), block.begin(), block.end());
        }
        loudest = std::max(loudest, capture.level(sys));
        if (!tone.running() && !tone_over) {
            tone_over = true;
        } else if (tone_over && capture.level(sys) == 0.0f) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(tone_over);
    // The meter rose with the tone (peak 0.5 → about 0.675) and fell back to 0 after it.
    EXPECT_GT(loudest, 0.6f);
    EXPECT_EQ(capture.level(sys), 0.0f);
    // The microphone was muted, but its queue was emptied with every block: it holds at most
    // the sine source's last 2 s block and 100 ms before it.
    EXPECT_LE(capture.bus()->queued(mic), 9600u + 192000u);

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

// The left channel of what a pipeline pulling 1024 frames every 21.3 ms from the reset on gets
// from the microphone alone, until the tone has lasted `tone_time`.
std::vector<int16_t> pull_microphone(AudioCapture& capture, std::chrono::nanoseconds tone_time)
{
    capture.bus()->set_muted(sys, true);
    reset_audio_bus(*capture.bus());
    std::vector<int16_t> left;
    std::optional<size_t> tone_start;
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + 10s;
    const size_t tone_frames = static_cast<size_t>(tone_time.count() * 48 / 1'000'000);
    for (int64_t n = 1; std::chrono::steady_clock::now() < give_up; ++n) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1024 * 1'000'000'000 / 48000));
        auto block = left_of(mix_audio(*capture.bus(), 1024));
        left.insert(left.end(), block.begin(), block.end());
        if (!tone_start) {
            auto loud = std::find_if(left.begin(), left.end(), [](int16_t v) { return std::abs(v) > 1000; });
            if (loud != left.end())
                tone_start = static_cast<size_t>(loud - left.begin());
        }
        if (tone_start && left.size() >= *tone_start + tone_frames)
            break;
    }
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(tone_start.value_or(left.size())));
    return left;
}

TEST(AudioCapture, MicrophoneToneContinuousFromFixedLatencySource)
{
    // The sine source hands over 2 s at a time, at its own rate (44100 Hz is resampled): the
    // pulled tone has no gap after its first 0.5 s, in any 50 ms window.
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        PrivatePulseServer pulse("vl_mic", rate);
        ASSERT_FALSE(pulse.server().empty());
        AudioCapture capture = start_audio_capture(pulse.server());
        ASSERT_TRUE(eventually([&] { return both_active(capture); }));
        EXPECT_EQ(audio_status(capture).mic_sample_rate, rate);

        const std::vector<int16_t> left = pull_microphone(capture, 4500ms);
        ASSERT_GE(left.size(), 4500u * 48) << "the tone did not last";
        // Amplitude 0.5 at the default microphone gain 0.85: RMS 0.85 × 0.5 / √2.
        const double expected_rms = 0.85 * 0.5 / std::sqrt(2.0) * 32767;
        constexpr size_t window = 2400; // 50 ms
        size_t quiet_windows = 0;
        double lowest = expected_rms;
        for (size_t at = 24000; at + window <= left.size(); at += window) {
            double sum = 0;
            for (size_t i = at; i < at + window; ++i)
                sum += double(left[i]) * left[i];
            const double rms = std::sqrt(sum / window);
            lowest = std::min(lowest, rms);
            quiet_windows += rms < expected_rms / 2;
        }
        EXPECT_EQ(quiet_windows, 0u) << "lowest RMS " << lowest << " of " << expected_rms;
    }
}

TEST(AudioCapture, TenMillisecondFragmentsWhereTheSourceAllows)
{
    // A source that can lower its latency (a remap of the null sink's monitor) is asked down to
    // 10 ms by the microphone stream, as the monitor is by the system-audio stream.
    PrivatePulseServer pulse;
    ASSERT_FALSE(pulse.server().empty());
    ASSERT_TRUE(pulse.pactl({"load-module", "module-remap-source", "source_name=vl_remap",
                             "master=vl_speakers.monitor", "source_properties=device.description=Remapeado"}));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "vl_remap"}));
    AudioCapture capture = start_audio_capture(pulse.server());
    ASSERT_TRUE(eventually([&] { return both_active(capture); }));
    EXPECT_EQ(audio_status(capture).mic_device, "Remapeado");
    EXPECT_TRUE(eventually([&] { return pulse.configured_latency_usec("vl_remap") == 10000; }))
        << pulse.configured_latency_usec("vl_remap");
    EXPECT_TRUE(eventually([&] { return pulse.configured_latency_usec("vl_speakers.monitor") == 10000; }))
        << pulse.configured_latency_usec("vl_speakers.monitor");
    // The sine source cannot: its latency stays fixed at 2 s.
    EXPECT_EQ(pulse.configured_latency_usec("vl_mic"), 2000000);
}

TEST(AudioCapture, StopWakesAWorkerWaitingForItsNextFragment)
{
    // Between two 2 s blocks of the sine source, once its meter is back at 0, the microphone
    // worker waits for the next fragment; stop interrupts that wait instead of sitting it out.
    PrivatePulseServer pulse;
    ASSERT_FALSE(pulse.server().empty());
    AudioCapture capture = start_audio_capture(pulse.server());
    ASSERT_TRUE(eventually([&] { return both_active(capture); }));
    ASSERT_TRUE(eventually([&] { return capture.level(mic) > 0.5f; }, 5s));
    ASSERT_TRUE(eventually([&] { return capture.level(mic) == 0.0f; }, 1s));
    const auto before = std::chrono::steady_clock::now();
    stop_audio_capture(capture);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(eventually([] { return running_workers() == 0; }));
}

TEST(AudioCapture, NoServerLeavesInitialStatus)
{
    vl::test::TempDir dir;
    AudioCapture capture = start_audio_capture("unix:" + (dir / "nothing").string());
    std::this_thread::sleep_for(100ms);
    stop_audio_capture(capture);
    EXPECT_EQ(audio_status(capture), default_audio_status());
    EXPECT_EQ(capture.level(mic), 0.0f);
    EXPECT_EQ(capture.level(sys), 0.0f);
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
    ASSERT_TRUE(eventually([] { return running_workers() == 2; }));
    std::this_thread::sleep_for(100ms);
    stop_audio_capture(capture);
    EXPECT_TRUE(eventually([] { return running_workers() == 0; }));
    EXPECT_EQ(audio_status(capture), default_audio_status());
    close(listener);
}

} // namespace
} // namespace vl::platform
