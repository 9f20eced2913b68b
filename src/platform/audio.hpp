#pragma once
// Microphone and system-audio capture: two workers for the process lifetime that feed the
// audio bus while it is active and keep a level meter each.

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/audio_bus.hpp"

#include <atomic>
#include <cstdint>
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

// What one worker shares with the handle.
struct AudioShared {
    std::shared_ptr<std::atomic<float>> level;
    std::shared_ptr<Guarded<AudioStatus>> status;
    std::shared_ptr<AudioBus> bus;
    std::shared_ptr<std::atomic<bool>> stop;
};

class AudioCapture {
public:
    AudioCapture() = default;
    AudioCapture(AudioCapture&&) noexcept = default;
    AudioCapture& operator=(AudioCapture&& other) noexcept;
    ~AudioCapture();

    std::vector<NamedThread> workers;
    std::shared_ptr<std::atomic<float>> mic_level;
    std::shared_ptr<std::atomic<float>> system_level;
    std::shared_ptr<Guarded<AudioStatus>> status;
    std::shared_ptr<AudioBus> bus;
    std::shared_ptr<std::atomic<bool>> stop;
};

// Starts "zqk-wasapi-mic" and "zqk-wasapi-loopback". `server` names the sound server to use
// (empty: the default, e.g. $PULSE_SERVER).
AudioCapture start_audio_capture(std::string server = {});
// A copy of the status; the initial values when its record is broken.
AudioStatus audio_status(const AudioCapture& capture);
// Sets the stop flag and joins the workers; each sees the flag within one pass.
void stop_audio_capture(AudioCapture& capture);

// One worker's body: connects to the server, publishes the device into the status, then
// captures until the stop flag is set. Start-up failures are returned.
Status wasapi_capture_loop(bool loopback, const AudioShared& shared, const std::string& server);
void mic_capture_thread(const AudioShared& shared, const std::string& server);
void loopback_capture_thread(const AudioShared& shared, const std::string& server);

} // namespace vl::platform
