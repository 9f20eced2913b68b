#pragma once
// Camera capture: one worker thread "zqk-mf-cam-<index>" reads samples from a video-capture
// device, converts them to RGBA and publishes them in a FrameSlot.
//
// Sections: records · the handle and sync_camera · the device interface the worker drives (one
// per OS backend, a fake one in the tests) · the sample conversions.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/frame_slot.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vl::platform {

// ---- Records --------------------------------------------------------------------------------

struct CameraOff {
    bool operator==(const CameraOff&) const = default;
};
struct CameraStarting {
    bool operator==(const CameraStarting&) const = default;
};
struct CameraActive {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const CameraActive&) const = default;
};
struct CameraNotFound {
    bool operator==(const CameraNotFound&) const = default;
};
struct CameraError {
    std::string text;
    bool operator==(const CameraError&) const = default;
};
using CameraStatus = std::variant<CameraOff, CameraStarting, CameraActive, CameraNotFound, CameraError>;

// ---- The device interface -------------------------------------------------------------------

enum class CameraPixels {
    Xbgr32, // B, G, R, X
    Yuyv,   // Y0, U, Y1, V for two pixels
    Other,  // compressed or anything else: decoded by the device (MJPEG through libv4lconvert)
};

struct CameraFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t stride = 0; // bytes from one row to the next; negative = bottom-up; 0 = not given
    CameraPixels pixels = CameraPixels::Xbgr32;
};

struct CameraSample {
    const uint8_t* data = nullptr;
    size_t length = 0;
};

enum class CameraRead {
    Sample,   // `sample` holds the next sample until the next read
    NoSample, // nothing within the time-out
    Failed,   // the read failed (a vanished camera keeps failing)
};

class CameraDevice {
public:
    virtual ~CameraDevice() = default;
    // Asks for width x height in a format the worker converts; on refusal takes any size.
    // Returns what the driver chose (drivers adjust instead of refusing).
    virtual Result<CameraFormat> negotiate(uint32_t width, uint32_t height) = 0;
    // Waits at most `timeout` for the next sample.
    virtual CameraRead read(std::chrono::milliseconds timeout, CameraSample& sample) = 0;
    // Decodes a sample of an Other format into tightly packed R, G, B rows.
    virtual Status decode_rgb24(const CameraSample& sample, std::vector<uint8_t>& rgb) = 0;
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;
    // The video-capture devices in the inventory's order; a name that cannot be read is empty.
    virtual Result<std::vector<std::optional<std::string>>> list() = 0;
    // Opens the device at `position` of the list; the error is the OS error.
    virtual Result<std::unique_ptr<CameraDevice>> open(size_t position) = 0;
};

// The OS backend (V4L2 on Linux).
std::shared_ptr<CameraSystem> system_cameras();

// ---- The handle -----------------------------------------------------------------------------

class CameraHandle {
public:
    CameraHandle(size_t index, std::shared_ptr<CameraSystem> system, const Clock& clock);
    CameraHandle(CameraHandle&&) = delete;
    ~CameraHandle(); // sets stop and joins the worker; status and slot stay

    // Runs a worker only while a camera is wanted, replacing it when the index changes.
    void sync(bool want, size_t index);
    CameraStatus status() const;
    // A copy of the slot when its frame is newer than `last_seen`.
    std::optional<FrameSlot> latest_frame(uint64_t last_seen) const;
    size_t index() const { return index_; }
    // The slot itself, for the live pipeline, which copies it on every frame it makes.
    SharedFrameSlot slot() const { return slot_; }

private:
    void join_worker();

    SharedFrameSlot slot_;
    std::shared_ptr<Guarded<CameraStatus>> status_;
    std::shared_ptr<std::atomic<bool>> stop_;
    size_t index_ = 0;
    std::optional<NamedThread> worker_;
    std::shared_ptr<CameraSystem> system_;
    const Clock* clock_;
};

std::unique_ptr<CameraHandle> new_camera_handle(size_t index);
std::unique_ptr<CameraHandle> new_camera_handle(size_t index, std::shared_ptr<CameraSystem> system,
                                                const Clock& clock = SystemClock::instance());

inline void sync_camera(CameraHandle& handle, bool want, size_t index) { handle.sync(want, index); }
inline std::optional<FrameSlot> camera_latest_frame(const CameraHandle& handle, uint64_t last_seen)
{
    return handle.latest_frame(last_seen);
}
inline CameraStatus camera_status(const CameraHandle& handle) { return handle.status(); }

// ---- Conversions ----------------------------------------------------------------------------

// Bytes from one source row to the next in memory, and whether rows run bottom-up. The size
// check assumes the format's own bytes per pixel (4 for B, G, R, X; 2 for YUYV).
struct CameraRows {
    uint64_t spacing = 0;
    bool bottom_up = false;
    uint64_t bytes_needed(uint32_t height) const { return spacing * height; }
};
CameraRows camera_rows(const CameraFormat& format);

// One sample to tightly packed R, G, B, 255 rows, top-down; `out` holds width * height * 4.
void convert_xbgr32(const uint8_t* data, const CameraFormat& format, const CameraRows& rows, uint8_t* out);
void convert_yuyv(const uint8_t* data, const CameraFormat& format, const CameraRows& rows, uint8_t* out);
void convert_rgb24(const uint8_t* data, uint32_t width, uint32_t height, uint8_t* out);

} // namespace vl::platform
