// The capture workers on PulseAudio (or PipeWire's pulse server): the default source is the
// microphone, the default sink's monitor the system audio. Each worker runs its own main loop
// and makes one pass per fragment the server sends; the level meter still steps every 4 ms
// while it shows something.

#include "platform/audio.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <pulse/pulseaudio.h>

namespace vl::platform {

namespace {

using namespace std::chrono_literals;

// A server that does not answer must not keep stop from returning.
constexpr auto startup_timeout = 5s;
constexpr auto meter_step = 4ms;
constexpr pa_usec_t fragment_usec = 10'000;

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const
    {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct StreamDeleter {
    void operator()(pa_stream* s) const
    {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
};
struct OperationDeleter {
    void operator()(pa_operation* o) const
    {
        pa_operation_cancel(o);
        pa_operation_unref(o);
    }
};

Error pulse_error(std::string_view call, int code) { return Error::library(call, pa_strerror(code), code); }

struct DeviceInfo {
    bool found = false;
    std::string description;
    std::string source; // the source to record from
    pa_sample_spec spec {};
    bool is_monitor = false;
};

struct ServerInfo {
    bool done = false;
    std::string default_sink;
    std::string default_source;
};

class PulseSession {
public:
    PulseSession(const std::atomic<bool>& stop, const Clock& clock)
        : stop_(stop), clock_(clock), deadline_(clock.now() + startup_timeout)
    {
    }

    enum class Wait { Ready, Stopped, Failed, TimedOut };

    // Runs the main loop (10 ms at a time) until `ready` holds, the stop flag is set, `failed`
    // holds or the start-up time is used up.
    template <class Ready, class Failed>
    Wait wait(Ready ready, Failed failed)
    {
        while (true) {
            if (ready())
                return Wait::Ready;
            if (failed())
                return Wait::Failed;
            if (stop_.load(std::memory_order_seq_cst))
                return Wait::Stopped;
            if (clock_.now() > deadline_)
                return Wait::TimedOut;
            if (pa_mainloop_prepare(loop.get(), 10'000) < 0 || pa_mainloop_poll(loop.get()) < 0
                || pa_mainloop_dispatch(loop.get()) < 0)
                return Wait::Failed;
        }
    }

    // Waits for an introspection answer.
    Wait finish(pa_operation* raw)
    {
        std::unique_ptr<pa_operation, OperationDeleter> op(raw);
        if (!op)
            return Wait::Failed;
        return wait([&] { return pa_operation_get_state(op.get()) == PA_OPERATION_DONE; },
                    [&] { return pa_operation_get_state(op.get()) == PA_OPERATION_CANCELLED; });
    }

    int context_errno() const { return context ? pa_context_errno(context.get()) : PA_ERR_INTERNAL; }
    // The error for a wait that did not reach Ready (the time-out has its own code).
    Error wait_error(std::string_view call, Wait result) const
    {
        if (result == Wait::TimedOut)
            return pulse_error(call, PA_ERR_TIMEOUT);
        int code = context_errno();
        return pulse_error(call, code == PA_OK ? PA_ERR_INTERNAL : code);
    }

    std::unique_ptr<pa_mainloop, MainloopDeleter> loop {pa_mainloop_new()};
    std::unique_ptr<pa_context, ContextDeleter> context;
    std::unique_ptr<pa_stream, StreamDeleter> stream;

private:
    const std::atomic<bool>& stop_;
    const Clock& clock_;
    std::chrono::steady_clock::time_point deadline_;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata)
{
    auto* out = static_cast<ServerInfo*>(userdata);
    if (info) {
        out->default_sink = info->default_sink_name ? info->default_sink_name : "";
        out->default_source = info->default_source_name ? info->default_source_name : "";
    }
    out->done = true;
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* out = static_cast<DeviceInfo*>(userdata);
    if (eol || !info)
        return;
    out->found = true;
    out->description = info->description ? info->description : "";
    out->source = info->name ? info->name : "";
    out->spec = info->sample_spec;
    out->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* out = static_cast<DeviceInfo*>(userdata);
    if (eol || !info)
        return;
    out->found = true;
    out->description = info->description ? info->description : "";
    out->source = info->monitor_source_name ? info->monitor_source_name : "";
    out->spec = info->sample_spec;
}

// How a start-up step ended when it did not fail.
enum class Step { Done, Stopped };
using StepResult = Result<Step>;

// Stopped and failed waits end the start-up; `call` names the failure.
StepResult step_of(const PulseSession& pulse, PulseSession::Wait result, std::string_view call)
{
    if (result == PulseSession::Wait::Ready)
        return Step::Done;
    if (result == PulseSession::Wait::Stopped)
        return Step::Stopped;
    return fail(pulse.wait_error(call, result));
}

// The device's rate and channels, read as s16 when the device is s16, else as float32.
std::pair<pa_sample_spec, SampleLayout> stream_format(const pa_sample_spec& device)
{
    pa_sample_spec spec = device;
    if (device.format == PA_SAMPLE_S16LE || device.format == PA_SAMPLE_S16BE) {
        spec.format = PA_SAMPLE_S16NE;
        return {spec, SampleLayout::S16};
    }
    spec.format = PA_SAMPLE_FLOAT32NE;
    return {spec, SampleLayout::F32};
}


StepResult connect(PulseSession& pulse, const std::string& server)
{
    if (!pulse.loop)
        return fail(pulse_error("pa_mainloop_new", PA_ERR_INTERNAL));
    pulse.context.reset(pa_context_new(pa_mainloop_get_api(pulse.loop.get()), "vintralume studio"));
    if (!pulse.context)
        return fail(pulse_error("pa_context_new", PA_ERR_INTERNAL));
    if (pa_context_connect(pulse.context.get(), server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr)
        < 0)
        return fail(pulse.wait_error("pa_context_connect", PulseSession::Wait::Failed));
    auto connected = pulse.wait([&] { return pa_context_get_state(pulse.context.get()) == PA_CONTEXT_READY; },
                                [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(pulse.context.get())); });
    return step_of(pulse, connected, "pa_context_connect");
}

// The default source (microphone) or the default sink's monitor (loopback).
StepResult find_default_device(PulseSession& pulse, bool loopback, DeviceInfo& device)
{
    ServerInfo server_info;
    auto answered = pulse.finish(pa_context_get_server_info(pulse.context.get(), on_server_info, &server_info));
    if (VL_TRY(step_of(pulse, answered, "pa_context_get_server_info")) == Step::Stopped)
        return Step::Stopped;
    const std::string& default_name = loopback ? server_info.default_sink : server_info.default_source;
    const char* info_call = loopback ? "pa_context_get_sink_info_by_name" : "pa_context_get_source_info_by_name";
    if (default_name.empty())
        return fail(pulse_error("pa_context_get_server_info", PA_ERR_NOENTITY));

    answered = pulse.finish(
        loopback ? pa_context_get_sink_info_by_name(pulse.context.get(), default_name.c_str(), on_sink_info, &device)
                 : pa_context_get_source_info_by_name(pulse.context.get(), default_name.c_str(), on_source_info,
                                                      &device));
    if (VL_TRY(step_of(pulse, answered, info_call)) == Step::Stopped)
        return Step::Stopped;
    if (!device.found || device.source.empty() || !pa_sample_spec_valid(&device.spec))
        return fail(pulse_error(info_call, PA_ERR_NOENTITY));
    // With no microphone the server may make a sink's monitor the default source: that is no
    // microphone, and recording it would mix the system audio in twice.
    if (!loopback && device.is_monitor)
        return fail(pulse_error(info_call, PA_ERR_NOENTITY));
    return Step::Done;
}

// The record stream, asking for fragments of about 10 ms. A source with a fixed latency (some
// virtual and power-saving devices) still delivers its whole buffer at once; the queue bound
// keeps such a block whole while the pipeline pulls.
StepResult open_record_stream(PulseSession& pulse, bool loopback, const DeviceInfo& device,
                              const pa_sample_spec& spec)
{
    pulse.stream.reset(pa_stream_new(pulse.context.get(), loopback ? "Audio del sistema" : "Microfono", &spec, nullptr));
    if (!pulse.stream)
        return fail(pulse.wait_error("pa_stream_new", PulseSession::Wait::Failed));
    pa_buffer_attr attr {};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment_usec, &spec));
    if (pa_stream_connect_record(pulse.stream.get(), device.source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        return fail(pulse.wait_error("pa_stream_connect_record", PulseSession::Wait::Failed));
    auto started = pulse.wait([&] { return pa_stream_get_state(pulse.stream.get()) == PA_STREAM_READY; },
                              [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(pulse.stream.get())); });
    return step_of(pulse, started, "pa_stream_connect_record");
}

void publish_device(Guarded<AudioStatus>& status, bool loopback, const DeviceInfo& device, uint32_t rate)
{
    std::string name = loopback ? "Audio del sistema (WASAPI)" : "Microfono (WASAPI)";
    if (!trim_unicode_whitespace(device.description).empty())
        name = device.description;
    status.with([&](AudioStatus& s) {
        if (loopback) {
            s.system_device = name;
            s.system_sample_rate = rate;
            s.system_active = true;
        } else {
            s.mic_device = name;
            s.mic_sample_rate = rate;
            s.mic_active = true;
        }
    });
}

// The capture passes of one worker over its open stream.
class CapturePasses {
public:
    CapturePasses(PulseSession& pulse, bool loopback, const AudioShared& shared, const pa_sample_spec& spec,
                  SampleLayout layout)
        : pulse_(pulse), shared_(shared), input_(loopback ? AudioInput::System : AudioInput::Microphone),
          layout_(layout), channels_(spec.channels), frame_bytes_(pa_frame_size(&spec)), resampler_(spec.rate)
    {
        packet_.reserve(4096);
    }

    // Until the stop flag is found set at the start of a pass. The wait follows the check
    // directly, so a wake-up from stop cannot be taken in by a pass in between.
    void run()
    {
        while (!shared_.stop->load(std::memory_order_seq_cst)) {
            wait_for_fragment();
            pass();
        }
    }

private:
    void pass()
    {
        // Take in whatever the server sent since the last pass, without waiting.
        for (int i = 0; i < 64 && pa_mainloop_iterate(pulse_.loop.get(), 0, nullptr) > 0; ++i) {
        }
        const bool active = shared_.bus->active();
        while (read_packet(active, peak_)) {
        }
        step_meter(shared_.clock->now());
    }

    // The meter steps every 4 ms with the peak read since the step before; a meter at 0 steps
    // at once when something loud arrives, and has nothing to step while all is quiet.
    void step_meter(std::chrono::steady_clock::time_point now)
    {
        if (!next_step_) {
            if (peak_ == 0.0f)
                return;
            next_step_ = now;
        }
        // After a late wake-up the missed steps are quiet ones (64 bring any level to 0).
        for (int step = 0; now >= *next_step_ && step < 64; ++step) {
            level_ = next_level(level_, peak_);
            peak_ = 0.0f;
            *next_step_ += meter_step;
        }
        if (now >= *next_step_)
            next_step_ = now + meter_step;
        shared_.level->store(level_, std::memory_order_relaxed);
        if (level_ == 0.0f && peak_ == 0.0f)
            next_step_.reset();
    }

    // Waits until the server sends something, the meter's next step is due or stop wakes the
    // loop.
    void wait_for_fragment()
    {
        int timeout_usec = -1;
        if (next_step_) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*next_step_ - shared_.clock->now());
            timeout_usec = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 4000));
        }
        pa_mainloop* loop = pulse_.loop.get();
        if (pa_mainloop_prepare(loop, timeout_usec) < 0 || pa_mainloop_poll(loop) < 0
            || pa_mainloop_dispatch(loop) < 0)
            shared_.clock->sleep_for(meter_step); // a broken loop is not spun on
    }

    // One pending packet into the bus; false when there is none. A stream that failed (device
    // removed, server gone) is not followed: nothing is readable any more and the level decays.
    bool read_packet(bool active, float& peak)
    {
        pa_stream* stream = pulse_.stream.get();
        if (pa_stream_get_state(stream) != PA_STREAM_READY)
            return false;
        const size_t readable = pa_stream_readable_size(stream);
        if (readable == 0 || readable == static_cast<size_t>(-1))
            return false;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return false;
        const size_t frames = bytes / frame_bytes_;
        packet_.clear();
        if (data)
            convert_packet(static_cast<const uint8_t*>(data), frames, channels_, layout_, active, packet_, peak);
        else if (active)
            packet_.assign(2 * frames, 0.0f); // a hole in the recording: silence
        pa_stream_drop(stream);
        if (active && packet_.size() >= 2) {
            resampled_.clear();
            resampler_.append(packet_, resampled_);
            shared_.bus->append(input_, resampled_);
        }
        return true;
    }

    PulseSession& pulse_;
    const AudioShared& shared_;
    AudioInput input_;
    SampleLayout layout_;
    unsigned channels_;
    size_t frame_bytes_;
    std::vector<float> packet_;
    std::vector<float> resampled_;
    Resampler resampler_;
    float level_ = 0.0f;
    float peak_ = 0.0f;
    std::optional<std::chrono::steady_clock::time_point> next_step_;
};

} // namespace

Status pulse_capture_loop(bool loopback, const AudioShared& shared, const std::string& server)
{
    PulseSession pulse(*shared.stop, *shared.clock);
    if (pulse.loop) {
        pa_mainloop* loop = pulse.loop.get();
        shared.wake->set([loop] { pa_mainloop_wakeup(loop); });
    }
    // Before the loop is freed, stop can no longer wake it.
    struct Unregister {
        WorkerWake& wake;
        ~Unregister() { wake.set({}); }
    } unregister {*shared.wake};
    if (VL_TRY(connect(pulse, server)) == Step::Stopped)
        return {};
    DeviceInfo device;
    if (VL_TRY(find_default_device(pulse, loopback, device)) == Step::Stopped)
        return {};
    auto [spec, layout] = stream_format(device.spec);
    if (VL_TRY(open_record_stream(pulse, loopback, device, spec)) == Step::Stopped)
        return {};
    publish_device(*shared.status, loopback, device, spec.rate);
    CapturePasses(pulse, loopback, shared, spec, layout).run();
    return {};
}

} // namespace vl::platform
