/*
 * Runs one capture worker for the microphone and one for system sound, behind a movable handle.
 * Starting builds a single set of records (levels, status, bus, stop flag); each worker gets
 * shared pointers to the ones it needs plus a wake object of its own, and the handle reads levels
 * and status from the same records. Stopping sets the flag, fires the wakes and joins, in that
 * order.
 */
#include "platform/audio.hpp"

#include "base/log.hpp"


namespace vl::platform {

namespace {

void report(bool loopback, const Status& result)
{
    // A loop that ends without an error logs nothing; a failure goes no further than this warning.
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

void WorkerWake::set(std::function<void()> wake)
{
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void WorkerWake::wake()
{
    // Held during the callback too, so once set() returns, the callback it replaced is no longer
    // running. A callback that called set() or wake() on the same object would deadlock.
    std::lock_guard lock(mutex_);
    if (wake_)
        wake_();
}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept
{
    if (this != &other) {
        // Ends this handle's own workers while its stop flag and wakes are still at hand; the
        // moves below replace them.
        stop();
        workers_ = std::move(other.workers_);
        wakes_ = std::move(other.wakes_);
        records_ = std::move(other.records_);
    }
    return *this;
}

AudioCapture::~AudioCapture() { stop(); }

AudioRecords AudioRecords::fresh(const Clock& clock)
{
    return AudioRecords {std::make_shared<std::atomic<float>>(0.0f), std::make_shared<std::atomic<float>>(0.0f),
                         std::make_shared<Guarded<AudioStatus>>(default_audio_status()), new_audio_bus(clock),
                         std::make_shared<std::atomic<bool>>(false)};
}

AudioCapture AudioCapture::start(std::string server, const Clock& clock)
{
    AudioCapture capture(AudioRecords::fresh(clock));
    capture.start_worker("zqk-wasapi-mic", false, server, clock);
    capture.start_worker("zqk-wasapi-loopback", true, server, clock);
    return capture;
}

void AudioCapture::start_worker(const char* name, bool loopback, const std::string& server, const Clock& clock)
{
    AudioShared shared {loopback ? records_.system_level : records_.mic_level, records_.status, records_.bus,
                        records_.stop, &clock, std::make_shared<WorkerWake>()};
    // The lambda copies `shared` and `server`, so the records live as long as the worker does. The
    // clock is a bare pointer and must outlive the thread.
    auto worker = NamedThread::try_start(name, [shared, server, loopback] {
        if (loopback)
            loopback_capture_thread(shared, server);
        else
            mic_capture_thread(shared, server);
    });
    // A thread that cannot start leaves no worker for this device: its status keeps the
    // initial values.
    if (worker) {
        workers_.push_back(std::move(*worker));
        wakes_.push_back(shared.wake);
    }
}

AudioStatus AudioCapture::status() const
{
    if (!records_.status)
        return default_audio_status();
    return records_.status->with([](AudioStatus& s) { return s; }).value_or(default_audio_status());
}

float AudioCapture::level(AudioInput input) const
{
    const auto& word = input == AudioInput::Microphone ? records_.mic_level : records_.system_level;
    return word ? word->load(std::memory_order_relaxed) : 0.0f;
}

void AudioCapture::stop()
{
    // Set before the wakes: a worker woken first could find the flag still false and wait again. A
    // second call finds both lists empty and has nothing to join.
    if (records_.stop)
        records_.stop->store(true, std::memory_order_seq_cst);
    for (const auto& wake : wakes_)
        wake->wake();
    for (NamedThread& worker : workers_)
        worker.join();
    workers_.clear();
    wakes_.clear();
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
