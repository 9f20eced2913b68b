#pragma once
// Microphone and system-audio capture: two workers for the process lifetime that feed the
// audio bus while it is active and keep a level meter each.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/audio_bus.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace vl::platform {

struct AudioStatus {
    std::string mic_device = "Microfono predeterminado (WASAPI)";
    std::string system_device = "Audio del sistema (WASAPI Loopback)";
    uint32_t mic_sample_rate = 48000;
    uint32_t system_sample_rate = 48000;
    bool mic_active = false;
    bool system_active = false;

    bool operator==(const AudioStatus&) const = default;
};

AudioStatus default_audio_status();

// Lets the handle interrupt a worker that waits for its next fragment.
class WorkerWake {
public:
    // The worker says how to interrupt its wait (empty once it can no longer wait).
    void set(std::function<void()> wake);
    // The handle, after setting the stop flag.
    void wake();

private:
    std::mutex mutex_;
    std::function<void()> wake_;
};

// What one worker shares with the handle.
struct AudioShared {
    std::shared_ptr<std::atomic<float>> level;
    std::shared_ptr<Guarded<AudioStatus>> status;
    std::shared_ptr<AudioBus> bus;
    std::shared_ptr<std::atomic<bool>> stop;
    const Clock* clock = &SystemClock::instance();
    std::shared_ptr<WorkerWake> wake = std::make_shared<WorkerWake>();
};

// The records a handle shares with its two workers.
struct AudioRecords {
    std::shared_ptr<std::atomic<float>> mic_level;
    std::shared_ptr<std::atomic<float>> system_level;
    std::shared_ptr<Guarded<AudioStatus>> status;
    std::shared_ptr<AudioBus> bus;
    std::shared_ptr<std::atomic<bool>> stop;

    // Levels 0, the initial status, a new bus, stop false.
    static AudioRecords fresh(const Clock& clock = SystemClock::instance());
};

// The handle of the two workers. Destroying it stops them.
class AudioCapture {
public:
    // A handle without workers; its bus is null and its status the initial one.
    AudioCapture() = default;
    // A handle without workers around records its owner keeps (a window without sound
    // devices, the window's tests).
    explicit AudioCapture(AudioRecords records) : records_(std::move(records)) {}
    AudioCapture(AudioCapture&&) noexcept = default;
    AudioCapture& operator=(AudioCapture&& other) noexcept;
    ~AudioCapture();

    // Starts "zqk-wasapi-mic" and "zqk-wasapi-loopback" (see start_audio_capture).
    static AudioCapture start(std::string server, const Clock& clock);

    // A copy of the status; the initial values when its record is broken.
    AudioStatus status() const;
    // The level meter of one input, 0 to 1.
    float level(AudioInput input) const;
    const std::shared_ptr<AudioBus>& bus() const { return records_.bus; }
    // Sets the stop flag, interrupts the workers' waits and joins them.
    void stop();

private:
    void start_worker(const char* name, bool loopback, const std::string& server, const Clock& clock);

    std::vector<NamedThread> workers_;
    std::vector<std::shared_ptr<WorkerWake>> wakes_;
    AudioRecords records_;
};

// `server` names the sound server to use (empty: the default, e.g. $PULSE_SERVER); `clock`
// outlives the handle.
AudioCapture start_audio_capture(std::string server = {}, const Clock& clock = SystemClock::instance());
AudioStatus audio_status(const AudioCapture& capture);
void stop_audio_capture(AudioCapture& capture);

// One worker's body on the PulseAudio server: connects, publishes the device into the status,
// then captures until the stop flag is set. Start-up failures are returned.
Status pulse_capture_loop(bool loopback, const AudioShared& shared, const std::string& server);
void mic_capture_thread(const AudioShared& shared, const std::string& server);
void loopback_capture_thread(const AudioShared& shared, const std::string& server);

} // namespace vl::platform
