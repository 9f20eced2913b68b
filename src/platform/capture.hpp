#pragma once
// Screen and window capture: one worker thread "zqk-wgc-capture" grabs the newest frame of a
// display or a window, converts it to RGBA and publishes it in a CaptureFrameSlot.
//
// Sections: targets and records · the handle and its operations · the frame conversion and
// pacing rules · the capture source the worker drives (one per OS backend).

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/frame_slot.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vl::platform {

// ---- Targets and records --------------------------------------------------------------------

struct DisplayTarget {
    size_t index = 0; // position in the monitor list; past the end means the first monitor
    bool operator==(const DisplayTarget&) const = default;
};

struct WindowTarget {
    std::string title; // names the source in the status
    intptr_t hwnd = 0; // the X window id here
    bool operator==(const WindowTarget&) const = default;
};

// Equal when both are displays with the same index, or both windows with the same handle and
// byte-equal title: the owner replaces the worker when its chosen target differs.
using CaptureTarget = std::variant<DisplayTarget, WindowTarget>;

struct CaptureStarting {
    bool operator==(const CaptureStarting&) const = default;
};
struct CaptureActive {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const CaptureActive&) const = default;
};
struct CaptureError {
    std::string text;
    bool operator==(const CaptureError&) const = default;
};
using CaptureStatus = std::variant<CaptureStarting, CaptureActive, CaptureError>;

// ---- The source a worker drives -------------------------------------------------------------

// One grabbed image, 4 bytes a pixel in the order B, G, R, A (alpha ignored), rows top-down,
// row r starting at r * row_pitch bytes. Valid until the next grab.
struct GrabbedImage {
    const uint8_t* pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t row_pitch = 0;
};

struct ContentSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ContentSize&) const = default;
};

struct GrabResult {
    enum class Kind {
        NoFrame, // nothing new since the last grab: the source waits for news
        Skipped, // a frame came but could not be had: the pass ends at once
        Failed,  // the frame could not be read: dropped after pacing
        Frame,   // `image` holds the frame
    };
    Kind kind = Kind::NoFrame;
    std::optional<ContentSize> content_size; // the current content size, when it could be read
    GrabbedImage image;
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // The monitor's device name or the window's title.
    virtual const std::string& name() const = 0;
    // The item's size at the start.
    virtual ContentSize size() const = 0;
    // The newest frame, if any arrived since the last grab.
    virtual GrabResult grab() = 0;
    // The next grab delivers the current content even when nothing changed (the output size
    // changes with the quality flag, and a still screen would otherwise keep the old size).
    virtual void refresh() {}
    // After a grab with no new frame: waits at most `timeout` for something that may make one
    // (the X connection's events here) and returns true when woken before it; the default
    // sleeps the whole time on `clock`.
    virtual bool wait(std::chrono::nanoseconds timeout, const Clock& clock)
    {
        clock.sleep_for(timeout);
        return false;
    }
};

using CaptureSourceOpener = std::function<Result<std::unique_ptr<CaptureSource>>(const CaptureTarget&)>;

// The OS backend's opener (XCB on Linux).
Result<std::unique_ptr<CaptureSource>> open_capture_source(const CaptureTarget& target);

// ---- The handle -----------------------------------------------------------------------------

class CaptureHandle {
public:
    CaptureHandle(CaptureTarget target, CaptureSourceOpener opener, const Clock& clock);
    CaptureHandle(CaptureHandle&&) = delete;
    ~CaptureHandle(); // sets stop and joins the worker

    const CaptureTarget& target() const { return target_; }
    CaptureStatus status() const;
    // A copy of the slot when its frame is newer than `last_seen`.
    std::optional<CaptureFrameSlot> latest_frame(uint64_t last_seen) const;
    float fps() const;
    // The slot itself, for the live pipeline, which copies it on every frame it makes.
    SharedCaptureSlot slot() const { return slot_; }
    // Without full quality, wide frames are halved (capture_halves).
    void set_full_quality(bool full_quality);

private:
    CaptureTarget target_;
    SharedCaptureSlot slot_;
    std::shared_ptr<Guarded<CaptureStatus>> status_;
    std::shared_ptr<std::atomic<bool>> full_quality_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<NamedThread> worker_;
};

// Never fails: the worker reports through the status.
std::unique_ptr<CaptureHandle> start_capture(CaptureTarget target);
// The same with another source and clock (tests).
std::unique_ptr<CaptureHandle> start_capture(CaptureTarget target, CaptureSourceOpener opener,
                                             const Clock& clock = SystemClock::instance());

inline std::optional<CaptureFrameSlot> capture_latest_frame(const CaptureHandle& handle, uint64_t last_seen)
{
    return handle.latest_frame(last_seen);
}
inline float capture_fps(const CaptureHandle& handle) { return handle.fps(); }
inline CaptureStatus capture_status(const CaptureHandle& handle) { return handle.status(); }

// ---- Conversion and pacing ------------------------------------------------------------------

// Without full quality, frames 1600 or more pixels wide are halved in both directions.
bool capture_halves(uint32_t source_width, bool full_quality);
ContentSize capture_output_size(uint32_t source_width, uint32_t source_height, bool full_quality);

// B, G, R, A source rows (row_pitch bytes apart) to tightly packed R, G, B, 255; halving takes
// the top-left pixel of each 2 x 2 block. `out` holds output width * height * 4 bytes.
// Uses AVX2 when the processor has it; every path gives the same bytes.
void convert_capture_frame(const GrabbedImage& image, bool halve, uint8_t* out);
// The plain loop, the reference for the vector kernel.
void convert_capture_frame_scalar(const GrabbedImage& image, bool halve, uint8_t* out);
// False when the processor has no AVX2 (and nothing is written).
bool convert_capture_frame_avx2(const GrabbedImage& image, bool halve, uint8_t* out);

namespace avx2 {
// A leading part of one output row, all of it but fewer than 8 pixels; returns how many it did.
uint32_t convert_capture_row(const uint8_t* source, uint8_t* out, uint32_t out_width, bool halve);
} // namespace avx2

inline constexpr std::chrono::milliseconds capture_budget(bool full_quality)
{
    return std::chrono::milliseconds(full_quality ? 14 : 32);
}
// The longest the worker waits for news after a grab with no new frame.
inline constexpr std::chrono::milliseconds capture_idle_sleep(bool full_quality)
{
    return std::chrono::milliseconds(full_quality ? 2 : 8);
}
// How long to sleep after a pass that took `elapsed`: the rest of the budget when it is at
// least 2 ms, else nothing.
std::chrono::steady_clock::duration capture_pace_sleep(bool full_quality, std::chrono::steady_clock::duration elapsed);

} // namespace vl::platform
