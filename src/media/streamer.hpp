#pragma once
// The live pipeline: one thread "zqk-live-pipeline" that paces audio and video, composes the
// active scene, encodes both canvases and feeds the recorder and the publishing sets; and the
// handle through which the studio starts, steers, watches and stops it. Its records, its
// engine, its command channel and the adaptive bitrate have files of their own.

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "core/config.hpp"
#include "media/pipeline_engine.hpp"
#include "media/pipeline_records.hpp"
#include "platform/audio_bus.hpp"
#include "platform/frame_slot.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace vl::media {

// The studio's handle of a running pipeline; releasing it stops the pipeline. An empty handle
// (default-constructed) has no pipeline: its status is the empty one and commands go nowhere.
class PipelineHandle {
public:
    PipelineHandle() = default;
    PipelineHandle(PipelineHandle&&) noexcept = default;
    PipelineHandle& operator=(PipelineHandle&&) noexcept;
    ~PipelineHandle();

    // A copy of the shared status; the empty status in state Stopped when its lock is broken.
    PipelineStatus status() const;
    // Replaces the pipeline's scene copy only when it differs; true when it did.
    bool set_scene(const core::Scene& scene);
    // Dropped without a message once the pipeline thread has ended.
    void send(PipelineCommand command);
    // The last finished recording, taken out of the status.
    std::optional<RecordingResult> take_recording_result();
    // Sets the stop flag and waits for the thread to end.
    void stop();

    struct Shared;

private:
    friend PipelineHandle start_pipeline(PipelineSettings, platform::SharedCaptureSlot, platform::SharedFrameSlot,
                                         std::shared_ptr<platform::AudioBus>, core::Scene,
                                         std::shared_ptr<PipelineEngine>, const Clock&);
    std::shared_ptr<Shared> shared_;
    std::optional<NamedThread> thread_;
};

// Never fails: a pipeline that cannot run ends in state Failed with its text. The loop reads
// and waits on `clock`, which outlives the handle.
PipelineHandle start_pipeline(PipelineSettings settings, platform::SharedCaptureSlot capture,
                              platform::SharedFrameSlot camera, std::shared_ptr<platform::AudioBus> bus,
                              core::Scene scene, std::shared_ptr<PipelineEngine> engine,
                              const Clock& clock = SystemClock::instance());

inline void set_pipeline_scene(PipelineHandle& handle, const core::Scene& scene) { (void)handle.set_scene(scene); }
inline std::optional<RecordingResult> take_recording_result(PipelineHandle& handle)
{
    return handle.take_recording_result();
}
inline PipelineStatus pipeline_status(const PipelineHandle& handle) { return handle.status(); }
inline void stop_pipeline(PipelineHandle& handle) { handle.stop(); }

// The fast-path test: a single visible full-canvas display layer whose frame already has the
// canvas size is converted directly, without the compositor.
bool takes_fast_path(const core::Scene& scene, const platform::CaptureFrameSlot* screen, uint32_t width,
                     uint32_t height);

// Texts of the failures the loop itself reports.
inline constexpr const char* pipeline_thread_start_failed = "No se pudo iniciar el hilo del pipeline de transmision";
inline constexpr const char* pipeline_thread_crashed = "Fallo interno del pipeline de transmision";

} // namespace vl::media
