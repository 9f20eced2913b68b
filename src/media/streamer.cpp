// The handle of the live pipeline: it starts the thread, steers it through the command channel
// and the scene copy, reads its status and stops it. The loop itself is in pipeline_loop.hpp.

#include "media/streamer.hpp"

#include "base/text.hpp"
#include "media/pipeline_loop.hpp"

namespace vl::media {

using Kind = PipelineState::Kind;
using detail::PipelineShared;

// The running pipeline is stopped and joined before its members are replaced, so its thread never
// outlives the handle that must join it.
PipelineHandle& PipelineHandle::operator=(PipelineHandle&& other) noexcept
{
    if (this != &other) {
        stop();
        // A moved-from shared_ptr is null, while a moved-from optional still holds a value. A
        // later stop() on `other` therefore returns at its shared_ test and never joins the thread
        // that has moved here.
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

PipelineHandle::~PipelineHandle() { stop(); }

PipelineHandle start_pipeline(PipelineSettings settings, platform::SharedCaptureSlot capture,
                              platform::SharedFrameSlot camera, std::shared_ptr<platform::AudioBus> bus,
                              core::Scene scene, std::shared_ptr<PipelineEngine> engine, const Clock& clock)
{
    PipelineStatus initial;
    bool outputs = !settings.primary.empty() || !settings.secondary.empty();
    if (settings.recording_path)
        initial.recording_path = path_text(*settings.recording_path);
    // With no output there is nothing to connect to, so a pipeline that only records starts out as
    // Running.
    initial.state = {outputs ? Kind::Connecting : Kind::Running, {}};
    initial.streaming = outputs;
    initial.recording = settings.recording_path.has_value();

    PipelineHandle handle;
    handle.shared_ = std::make_shared<PipelineShared>();
    *handle.shared_->status.lock() = std::move(initial);
    *handle.shared_->scene.lock() = std::move(scene);
    try {
        // `settings` is moved away here, so everything `initial` needs was read from it above.
        // `shared` is a copy instead, because the catch block and the caller still use the
        // handle's own pointer.
        handle.thread_.emplace("zqk-live-pipeline", [settings = std::move(settings), capture = std::move(capture),
                                                     camera = std::move(camera), bus = std::move(bus),
                                                     shared = handle.shared_, engine = std::move(engine),
                                                     &clock]() mutable {
            detail::pipeline_thread(std::move(settings), std::move(capture), std::move(camera), std::move(bus),
                            std::move(shared), std::move(engine), clock);
        });
    } catch (...) {
        // Without a thread nothing is live or recording: say so instead of a status that lies.
        handle.thread_.reset();
        // No loop will ever read the commands, so the receiving end is closed here in its place.
        handle.shared_->commands.close_receiver();
        handle.shared_->status.with([](PipelineStatus& s) {
            s.streaming = false;
            s.recording = false;
            s.state = {Kind::Failed, pipeline_thread_start_failed};
        });
    }
    return handle;
}

bool PipelineHandle::set_scene(const core::Scene& scene)
{
    if (!shared_)
        return false;
    // The comparison and the clone happen under one lock, and an equal scene costs no clone.
    auto replaced = shared_->scene.with([&](core::Scene& copy) {
        if (copy == scene)
            return false;
        copy = scene.clone();
        return true;
    });
    return replaced.value_or(false);
}

void PipelineHandle::send(PipelineCommand command)
{
    if (shared_)
        shared_->commands.send(std::move(command));
}

std::optional<RecordingResult> PipelineHandle::take_recording_result()
{
    if (!shared_)
        return std::nullopt;
    auto taken = shared_->status.with([](PipelineStatus& s) {
        // Moving out of an optional leaves it engaged, so without the reset a second call would
        // return an emptied result.
        auto result = std::move(s.last_recording);
        s.last_recording.reset();
        return result;
    });
    // Two optionals are nested: the outer is empty when the status could not be reached, the inner
    // when no recording has finished.
    return taken ? *taken : std::nullopt;
}

PipelineStatus PipelineHandle::status() const
{
    if (!shared_)
        return {};
    auto copy = shared_->status.with([](PipelineStatus& s) { return s; });
    return copy ? *copy : PipelineStatus {};
}

void PipelineHandle::stop()
{
    if (!shared_)
        return;
    // The flag is set before the interrupt, so a loop woken by it already finds the stop request.
    shared_->stop.exchange(true, std::memory_order_seq_cst);
    shared_->commands.interrupt();
    if (!thread_)
        return;
    thread_->join();
    // Clearing thread_ makes a second stop() harmless. shared_ stays, so the final status and the
    // last recording can still be read.
    thread_.reset();
}

} // namespace vl::media
