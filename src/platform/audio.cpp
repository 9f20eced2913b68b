#include "platform/audio.hpp"

#include "base/log.hpp"


namespace vl::platform {

namespace {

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
        stop();
        workers_ = std::move(other.workers_);
        mic_level_ = std::move(other.mic_level_);
        system_level_ = std::move(other.system_level_);
        status_ = std::move(other.status_);
        bus_ = std::move(other.bus_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

AudioCapture::~AudioCapture() { stop(); }

AudioCapture AudioCapture::start(std::string server, const Clock& clock)
{
    AudioCapture capture;
    capture.mic_level_ = std::make_shared<std::atomic<float>>(0.0f);
    capture.system_level_ = std::make_shared<std::atomic<float>>(0.0f);
    capture.status_ = std::make_shared<Guarded<AudioStatus>>(default_audio_status());
    capture.bus_ = new_audio_bus(clock);
    capture.stop_ = std::make_shared<std::atomic<bool>>(false);
    capture.start_worker("zqk-wasapi-mic", false, server, clock);
    capture.start_worker("zqk-wasapi-loopback", true, server, clock);
    return capture;
}

void AudioCapture::start_worker(const char* name, bool loopback, const std::string& server, const Clock& clock)
{
    AudioShared shared {loopback ? system_level_ : mic_level_, status_, bus_, stop_, &clock};
    auto worker = NamedThread::try_start(name, [shared, server, loopback] {
        if (loopback)
            loopback_capture_thread(shared, server);
        else
            mic_capture_thread(shared, server);
    });
    // A thread that cannot start leaves no worker for this device: its status keeps the
    // initial values.
    if (worker)
        workers_.push_back(std::move(*worker));
}

AudioStatus AudioCapture::status() const
{
    if (!status_)
        return default_audio_status();
    return status_->with([](AudioStatus& s) { return s; }).value_or(default_audio_status());
}

float AudioCapture::level(AudioInput input) const
{
    const auto& word = input == AudioInput::Microphone ? mic_level_ : system_level_;
    return word ? word->load(std::memory_order_relaxed) : 0.0f;
}

void AudioCapture::stop()
{
    if (stop_)
        stop_->store(true, std::memory_order_seq_cst);
    for (NamedThread& worker : workers_)
        worker.join();
    workers_.clear();
}

AudioCapture start_audio_capture(std::string server, const Clock& clock)
{
    return AudioCapture::start(std::move(server), clock);
}

AudioStatus audio_status(const AudioCapture& capture) { return capture.status(); }

void stop_audio_capture(AudioCapture& capture) { capture.stop(); }

void mic_capture_thread(const AudioShared& shared, const std::string& server)
{
    report(false, pulse_capture_loop(false, shared, server));
}

void loopback_capture_thread(const AudioShared& shared, const std::string& server)
{
    report(true, pulse_capture_loop(true, shared, server));
}

} // namespace vl::platform
