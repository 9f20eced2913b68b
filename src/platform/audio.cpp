#include "platform/audio.hpp"

#include "base/log.hpp"

#include <system_error>

namespace vl::platform {

namespace {

void start_worker(AudioCapture& capture, const char* name, bool loopback, const std::string& server)
{
    AudioShared shared {loopback ? capture.system_level : capture.mic_level, capture.status, capture.bus,
                        capture.stop};
    try {
        capture.workers.emplace_back(name, [shared, server, loopback] {
            if (loopback)
                loopback_capture_thread(shared, server);
            else
                mic_capture_thread(shared, server);
        });
    } catch (const std::system_error&) {
        // No worker for this device: its status keeps the initial values.
    }
}

void report(bool loopback, const Status& result)
{
    if (result)
        return;
    auto log = logger("vintralume_platform_win::audio");
    if (loopback)
        log->warn("WASAPI loopback capture error: {}", result.error().chain());
    else
        log->warn("WASAPI mic capture error: {}", result.error().chain());
}

} // namespace

AudioStatus default_audio_status() { return AudioStatus {}; }

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept
{
    if (this != &other) {
        stop_audio_capture(*this);
        workers = std::move(other.workers);
        mic_level = std::move(other.mic_level);
        system_level = std::move(other.system_level);
        status = std::move(other.status);
        bus = std::move(other.bus);
        stop = std::move(other.stop);
    }
    return *this;
}

AudioCapture::~AudioCapture() { stop_audio_capture(*this); }

AudioCapture start_audio_capture(std::string server)
{
    AudioCapture capture;
    capture.mic_level = std::make_shared<std::atomic<float>>(0.0f);
    capture.system_level = std::make_shared<std::atomic<float>>(0.0f);
    capture.status = std::make_shared<Guarded<AudioStatus>>(default_audio_status());
    capture.bus = new_audio_bus();
    capture.stop = std::make_shared<std::atomic<bool>>(false);
    start_worker(capture, "zqk-wasapi-mic", false, server);
    start_worker(capture, "zqk-wasapi-loopback", true, server);
    return capture;
}

AudioStatus audio_status(const AudioCapture& capture)
{
    if (!capture.status)
        return default_audio_status();
    return capture.status->with([](AudioStatus& s) { return s; }).value_or(default_audio_status());
}

void stop_audio_capture(AudioCapture& capture)
{
    if (capture.stop)
        capture.stop->store(true, std::memory_order_seq_cst);
    for (NamedThread& worker : capture.workers)
        worker.join();
    capture.workers.clear();
}

void mic_capture_thread(const AudioShared& shared, const std::string& server)
{
    report(false, wasapi_capture_loop(false, shared, server));
}

void loopback_capture_thread(const AudioShared& shared, const std::string& server)
{
    report(true, wasapi_capture_loop(true, shared, server));
}

} // namespace vl::platform
