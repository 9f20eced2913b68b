#pragma once
// The live pipeline: one thread "zqk-live-pipeline" that paces audio and video, composes the
// active scene, encodes both canvases and feeds the recorder and the publishing sets; and the
// handle through which the studio starts, steers, watches and stops it.
//
// Index: records - the pieces the loop drives (injectable) - handle.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/config.hpp"
#include "core/multistream.hpp"
#include "core/output_target.hpp"
#include "media/aac.hpp"
#include "media/encoder.hpp"
#include "platform/audio_bus.hpp"
#include "platform/frame_slot.hpp"
#include "platform/inventory.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vl::media {

// ---- records ----

struct PipelineSettings {
    std::vector<core::OutputTarget> primary;
    std::vector<core::OutputTarget> secondary;
    std::optional<std::filesystem::path> recording_path;
    std::optional<core::EncodeProfile> secondary_profile;
    core::EncodeProfile primary_profile;
    bool adaptive_bitrate = false;
    uint8_t preferred_vendor = platform::no_vendor_preference;
};

struct StartRecording {
    std::filesystem::path path;
};
struct StopRecording {};
struct StartStreaming {
    std::vector<core::OutputTarget> primary;
    std::vector<core::OutputTarget> secondary;
    std::optional<core::EncodeProfile> secondary_profile;
    uint32_t video_kbps = 0;
    bool adaptive_bitrate = false;
};
struct StopStreaming {};
using PipelineCommand = std::variant<StartRecording, StopRecording, StartStreaming, StopStreaming>;

struct PipelineState {
    enum class Kind : uint8_t { Connecting, Running, Failed, Stopped };
    Kind kind = Kind::Stopped;
    std::string error; // Failed
    bool operator==(const PipelineState&) const = default;
};

struct RecordingResult {
    std::string path;
    uint64_t file_size = 0;
    bool operator==(const RecordingResult&) const = default;
};

struct PipelineStatus {
    std::string encoder_name;
    std::vector<core::DestinationStatus> destinations;
    std::optional<std::string> recording_path;
    std::optional<RecordingResult> last_recording;
    PipelineState state;
    uint64_t bytes_sent = 0;
    uint64_t video_frames = 0;
    uint64_t audio_frames = 0;
    uint64_t recording_bytes = 0;
    uint32_t total_kbps = 0;
    float output_fps = 0.0f;
    uint32_t video_kbps = 0;
    bool hardware_encoder = false;
    bool secondary_active = false;
    bool streaming = false;
    bool recording = false;
    bool abr_reduced = false;
    // Failures the loop survives: a StartRecording whose file could not be opened, and a portrait
    // encoder that could not open at StartStreaming. Each holds the outermost error text until
    // the next start of its kind succeeds.
    std::optional<std::string> recording_error;
    std::optional<std::string> portrait_error;
};

// The text form of a path, invalid units replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- the pieces the loop drives ----

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> nv12, int64_t pts, int64_t duration) = 0;
    virtual bool set_bitrate(uint32_t kbps) = 0;
    virtual void force_keyframe() = 0;
    virtual const std::string& name() const = 0;
    virtual bool hardware() const = 0;
    // The coded size the NV12 frames must have.
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
};

class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    virtual Result<std::vector<AacPacket>> encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration) = 0;
};

class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void set_video_config(core::ByteView sps, core::ByteView pps) = 0;
    virtual Status push_video(uint32_t ts_ms, bool keyframe, core::ByteView access_unit) = 0;
    virtual void push_audio(uint32_t ts_ms, core::ByteView frame) = 0;
    virtual Status finish() = 0;
    virtual std::filesystem::path path() const = 0;
    virtual uint64_t bytes_written() const = 0;
    // False when no frame ever started the file (it was removed; there is no result).
    virtual bool started() const = 0;
};

class OutputSet {
public:
    virtual ~OutputSet() = default;
    virtual void send_video(uint32_t ts_ms, bool keyframe, core::SharedBytes data) = 0;
    virtual void send_audio(uint32_t ts_ms, core::SharedBytes data) = 0;
    virtual std::vector<core::DestinationStatus> statuses() const = 0;
    virtual void stop() = 0;
};

struct ComposeInput {
    const core::Scene& scene;
    const platform::CaptureFrameSlot* screen; // absent when the slot is broken
    const platform::FrameSlot* camera;
};

// Everything the loop needs from the rest of the studio; production wires the real encoders,
// recorder, publishers and compositor, tests their fakes.
class PipelineEngine {
public:
    virtual ~PipelineEngine() = default;
    virtual Result<std::unique_ptr<VideoEncoder>> create_video_encoder(uint32_t width, uint32_t height, uint32_t fps,
                                                                       uint32_t kbps, uint8_t preferred_vendor,
                                                                       bool low_latency) = 0;
    virtual Result<std::unique_ptr<AudioEncoder>> create_audio_encoder(uint32_t sample_rate, uint16_t channels,
                                                                       uint32_t kbps) = 0;
    virtual Result<std::unique_ptr<Recorder>> create_recorder(const std::filesystem::path& path, uint32_t width,
                                                              uint32_t height, uint32_t fps) = 0;
    // The set's workers read and wait on `clock`, the loop's own.
    virtual std::unique_ptr<OutputSet> start_outputs(std::vector<core::OutputTarget> outputs, const Clock& clock) = 0;
    // Draws the scene into `canvas` (width * height * 4 bytes afterwards).
    virtual void compose_main(uint32_t width, uint32_t height, const ComposeInput& input, std::vector<uint8_t>& canvas) = 0;
    virtual void compose_portrait(uint32_t width, uint32_t height, const ComposeInput& input,
                                  std::vector<uint8_t>& canvas) = 0;
};

// The production engine: the adapters of the inventory for the hardware encoders. It holds the
// compositor's caches, which belong to one run: make a new engine for every start_pipeline.
// `rtmp` carries the publishing defaults (tests: their own trust anchors).
std::shared_ptr<PipelineEngine> studio_pipeline_engine(std::vector<platform::GpuInfo> adapters,
                                                       core::RtmpOptions rtmp = {});

// The fast-path test: a single visible full-canvas display layer whose frame already has the
// canvas size is converted directly, without the compositor.
bool takes_fast_path(const core::Scene& scene, const platform::CaptureFrameSlot* screen, uint32_t width,
                     uint32_t height);

// The adaptive-bitrate state.
struct BitrateState {
    uint32_t target = 0;
    uint32_t floor = 0;
    uint32_t current = 0;
    bool adaptive = false;
    uint32_t stable_checks = 0;
    uint64_t dropped_at_last_check = 0;
    void set_from(uint32_t requested);
};

// One adaptive-bitrate check over the dropped-packet total; calls `apply` for a new bitrate
// and keeps it when `apply` accepts it.
void abr_check(BitrateState& state, uint64_t dropped_total, const std::function<bool(uint32_t)>& apply);

// ---- handle ----

class CommandChannel {
public:
    void send(PipelineCommand command);
    std::optional<PipelineCommand> try_receive();
    void close_receiver();

private:
    std::mutex mutex_;
    std::deque<PipelineCommand> commands_;
    bool receiver_closed_ = false;
};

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
inline void send_start_recording(PipelineHandle& handle, std::filesystem::path path)
{
    handle.send(StartRecording {std::move(path)});
}
inline void send_stop_recording(PipelineHandle& handle) { handle.send(StopRecording {}); }
inline void send_start_streaming(PipelineHandle& handle, std::vector<core::OutputTarget> primary,
                                 std::vector<core::OutputTarget> secondary,
                                 std::optional<core::EncodeProfile> secondary_profile, uint32_t video_kbps,
                                 bool adaptive_bitrate)
{
    handle.send(StartStreaming {std::move(primary), std::move(secondary), std::move(secondary_profile), video_kbps,
                                adaptive_bitrate});
}
inline void send_stop_streaming(PipelineHandle& handle) { handle.send(StopStreaming {}); }
inline std::optional<RecordingResult> take_recording_result(PipelineHandle& handle)
{
    return handle.take_recording_result();
}
inline PipelineStatus pipeline_status(const PipelineHandle& handle) { return handle.status(); }
inline void stop_pipeline(PipelineHandle& handle) { handle.stop(); }

// Texts of the failures the loop itself reports.
inline constexpr const char* pipeline_thread_start_failed = "No se pudo iniciar el hilo del pipeline de transmision";
inline constexpr const char* pipeline_thread_crashed = "Fallo interno del pipeline de transmision";

} // namespace vl::media
