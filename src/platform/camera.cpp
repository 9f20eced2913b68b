/*
 * Runs one camera on a worker thread and keeps its newest picture as RGBA in a shared slot.
 * CameraHandle::sync starts, replaces or ends the worker; the worker opens the device, settles a
 * format, then reads, converts and publishes samples until the stop flag is set. Handle and worker
 * meet in three shared records: the slot, the status and the flag. The worker is always joined
 * before the flag is lowered again or the slot is cleared, so two workers never share these
 * records. Frame storage circulates: the picture a new one replaces is offered back for the next
 * sample.
 */
#include "platform/camera.hpp"

#include "base/log.hpp"
#include "platform/mf_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <thread>

namespace vl::platform {

namespace {

// A stalled camera must not hold up stop: each wait for a sample is bounded.
constexpr std::chrono::milliseconds read_timeout {100};
// This size is a request; everything later uses the size that negotiation returned.
constexpr uint32_t wanted_width = 1280;
constexpr uint32_t wanted_height = 720;

void set_status(Guarded<CameraStatus>& status, CameraStatus value)
{
    status.with([&](CameraStatus& s) { s = std::move(value); });
}

// The worker gets its own copy of these and never touches the handle. The clock is a plain pointer
// and must outlive the worker.
struct WorkerShared {
    SharedFrameSlot slot;
    std::shared_ptr<Guarded<CameraStatus>> status;
    std::shared_ptr<std::atomic<bool>> stop;
    size_t index;
    std::shared_ptr<CameraSystem> system;
    const Clock* clock;
};

// Set-up up to an active device; nullptr with status NotFound when there is no camera.
Result<std::unique_ptr<CameraDevice>> open_camera(const WorkerShared& shared, CameraFormat& format)
{
    auto cameras = VL_TRY(shared.system->list());
    if (cameras.empty())
        return std::unique_ptr<CameraDevice>();
    // An index past the end picks the last camera: index 5 with two cameras opens position 1. The
    // empty list has to be handled first, because size() - 1 would wrap around.
    size_t position = std::min(shared.index, cameras.size() - 1);
    std::string name = cameras[position] ? *cameras[position]
                                                                          : fmt::format("Camara {}", position + 1);
    auto device = VL_TRY_CONTEXT(shared.system->open(position),
                                 fmt::format("No se pudo abrir la camara '{}' (puede estar ocupada)", name));
    auto negotiated = device->negotiate(wanted_width, wanted_height);
    if (!negotiated) {
        // A camera that another program streams from refuses its format with EBUSY.
        if (negotiated.error().os_code() == EBUSY)
            return fail(std::move(negotiated.error())
                            .context(fmt::format("No se pudo abrir la camara '{}' (puede estar ocupada)", name)));
        return fail(std::move(negotiated.error()));
    }
    format = *negotiated;
    // A zero width or height would leave a frame of no bytes to convert and publish.
    if (format.width == 0 || format.height == 0)
        return fail("Camara reporto resolucion 0x0");
    // Active is reported once the format is settled, before the first picture has arrived.
    set_status(*shared.status, CameraActive {name, format.width, format.height});
    return device;
}

void report_failure(const WorkerShared& shared, const Error& error)
{
    logger("vintralume_platform_win::camera")->warn("Camara MF detenida/error: {}", error.chain());
    // The log gets the whole chain of causes, the status just the outermost text. That is why the
    // busy-camera errors are given a readable context in open_camera.
    set_status(*shared.status, CameraError {error.outermost()});
}

// One sample into `rgba` (the frame's size); false when it is too short or does not decode.
bool convert_sample(CameraDevice& device, const CameraSample& sample, const CameraFormat& format,
                    const CameraRows& rows, std::vector<uint8_t>& rgb, uint8_t* rgba)
{
    if (sample.data == nullptr)
        return false;
    switch (format.pixels) {
    case CameraPixels::Xbgr32:
        // The converters do no bounds checks of their own, so a short sample has to be turned away
        // here.
        if (sample.length < rows.bytes_needed(format.height))
            return false;
        convert_xbgr32(sample.data, format, rows, rgba);
        return true;
    case CameraPixels::Yuyv:
        if (sample.length < rows.bytes_needed(format.height))
            return false;
        convert_yuyv(sample.data, format, rows, rgba);
        return true;
    case CameraPixels::Other:
        // A compressed sample's size varies; one that does not decode is dropped.
        if (!device.decode_rgb24(sample, rgb) || rgb.size() < size_t(format.width) * format.height * 3)
            return false;
        convert_rgb24(rgb.data(), format.width, format.height, rgba);
        return true;
    }
    return false;
}

// Swaps the new frame into the slot; `fresh` comes back with the frame it replaced.
void publish_frame(const WorkerShared& shared, const CameraFormat& format, float measured, uint64_t counter,
                   FrameBuffer& fresh)
{
    // Conversion is finished by now, so the lock covers only a few assignments and a swap. Size,
    // counter and picture change together, and a reader never pairs one frame's size with
    // another's pixels.
    shared.slot->with([&](FrameSlot& slot) {
        slot.frame_counter = counter;
        slot.width = format.width;
        slot.height = format.height;
        slot.fps = measured;
        std::swap(slot.frame, fresh);
    });
}

void camera_thread(WorkerShared shared)
{
    // Held until the device is gone, ended on this thread.
    auto media = start_media_foundation();
    if (!media) {
        report_failure(shared, media.error());
        return;
    }
    CameraFormat format;
    auto opened = open_camera(shared, format);
    if (!opened) {
        report_failure(shared, opened.error());
        return;
    }
    std::unique_ptr<CameraDevice> device = std::move(*opened);
    // An empty pointer without an error means that no camera is attached, which gets its own
    // status instead of a failure.
    if (!device) {
        set_status(*shared.status, CameraNotFound {});
        return;
    }

    CameraRows rows = camera_rows(format);
    const size_t frame_bytes = size_t(format.width) * format.height * 4;
    FrameBuffer reuse_candidate = make_frame_buffer(std::vector<uint8_t>(frame_bytes));
    std::vector<uint8_t> rgb;
    FpsMeter fps(shared.clock->now());
    uint64_t published = 0;

    // The flag is looked at once per pass, so a stop waits for at most the current read and a
    // short sleep or one conversion.
    while (!shared.stop->load(std::memory_order_relaxed)) {
        CameraSample sample;
        CameraRead outcome = device->read(read_timeout, sample);
        // A failed read is tried again after 20 ms; the pause keeps a camera that fails at once
        // from spinning the thread.
        if (outcome == CameraRead::Failed) {
            shared.clock->sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (outcome == CameraRead::NoSample) {
            shared.clock->sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        auto storage = next_frame_storage(reuse_candidate, frame_bytes);
        // A dropped sample leaves the slot with its previous picture and counts neither for the
        // rate nor for the frame number. Its storage goes back for the next pass.
        if (!convert_sample(*device, sample, format, rows, rgb, storage.data())) {
            reuse_candidate = make_frame_buffer(std::move(storage));
            continue;
        }
        FrameBuffer fresh = make_frame_buffer(std::move(storage));
        float measured = fps.count_frame(shared.clock->now());
        publish_frame(shared, format, measured, ++published, fresh);
        // After the swap, `fresh` holds the picture that was in the slot before, so it becomes the
        // next candidate for reuse.
        reuse_candidate = std::move(fresh);
    }
}

uint8_t clamp_byte(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

} // namespace

CameraHandle::CameraHandle(size_t index, std::shared_ptr<CameraSystem> system, const Clock& clock)
    : slot_(std::make_shared<Guarded<FrameSlot>>()),
      status_(std::make_shared<Guarded<CameraStatus>>(CameraOff {})),
      stop_(std::make_shared<std::atomic<bool>>(true)),
      index_(index),
      system_(std::move(system)),
      clock_(&clock)
{
}

CameraHandle::~CameraHandle() { join_worker(); }

// Also valid without a worker. Afterwards worker_ is empty, which sync() takes to mean that the
// camera is off.
void CameraHandle::join_worker()
{
    stop_->store(true, std::memory_order_relaxed);
    if (worker_) {
        worker_->join(); // a fatal failure of the worker is swallowed
        worker_.reset();
    }
}

std::unique_ptr<CameraHandle> new_camera_handle(size_t index)
{
    return new_camera_handle(index, system_cameras());
}

std::unique_ptr<CameraHandle> new_camera_handle(size_t index, std::shared_ptr<CameraSystem> system, const Clock& clock)
{
    return std::make_unique<CameraHandle>(index, std::move(system), clock);
}

void CameraHandle::sync(bool want, size_t index)
{
    if (want) {
        // A worker whose thread has ended by itself still counts, since worker_ stays set. Its
        // error or not-found status therefore remains until the camera is switched off or another
        // index is wanted.
        if (worker_ && index == index_)
            return;
        join_worker();
        index_ = index;
        // The old worker reads this same flag, so it must be joined before the flag is lowered;
        // otherwise it could miss the stop and keep running.
        stop_->store(false, std::memory_order_relaxed);
        // Set before the thread exists, so it cannot overwrite a status the new worker reports.
        set_status(*status_, CameraStarting {});
        WorkerShared shared {slot_, status_, stop_, index, system_, clock_};
        try {
            worker_.emplace(fmt::format("zqk-mf-cam-{}", index),
                            [shared = std::move(shared)]() mutable { camera_thread(std::move(shared)); });
        } catch (const std::exception&) {
            // No worker: the status stays Starting and the next wanted call tries again.
        }
        return;
    }
    if (worker_) {
        join_worker();
        // The slot is cleared after the join, when no late frame can land on top of the empty one.
        slot_->with([](FrameSlot& slot) {
            // The emptied slot gets a number different from the last picture's, so it can be told
            // apart from it. At the maximum the counter stays put instead of wrapping to 0.
            if (slot.frame_counter != std::numeric_limits<uint64_t>::max())
                ++slot.frame_counter;
            slot.width = 0;
            slot.height = 0;
            slot.fps = 0.0f;
            slot.frame = make_frame_buffer();
        });
        set_status(*status_, CameraOff {});
    }
    index_ = index;
}

std::optional<FrameSlot> CameraHandle::latest_frame(uint64_t last_seen) const
{
    return platform::latest_frame(*slot_, last_seen);
}

CameraStatus CameraHandle::status() const
{
    return status_->with([](CameraStatus& s) { return s; }).value_or(CameraStarting {});
}

CameraRows camera_rows(const CameraFormat& format)
{
    // YUYV packs two pixels in 4 bytes (an odd width still ends on a whole pair).
    uint64_t row_bytes = format.pixels == CameraPixels::Yuyv ? (uint64_t(format.width) + 1) / 2 * 4
                                                             : uint64_t(format.width) * 4;
    // Negating in unsigned arithmetic avoids overflow for the most negative stride. A stride of
    // -5120 gives rows 5120 bytes apart, bottom row first; a stride of 0 falls back to row_bytes.
    // A YUYV row of width 5 takes (5 + 1) / 2 × 4 = 12 bytes.
    uint64_t magnitude = format.stride < 0 ? uint64_t(0) - uint64_t(format.stride) : uint64_t(format.stride);
    return {std::max(magnitude, row_bytes), format.stride < 0};
}

void convert_xbgr32(const uint8_t* data, const CameraFormat& format, const CameraRows& rows, uint8_t* out)
{
    for (uint32_t j = 0; j < format.height; ++j) {
        // In a bottom-up image the last row comes first in memory: with 720 rows, output row 0 is
        // read from source row 719.
        uint64_t source_row = rows.bottom_up ? format.height - 1 - j : j;
        const uint8_t* src = data + source_row * rows.spacing;
        uint8_t* dst = out + size_t(j) * format.width * 4;
        for (uint32_t x = 0; x < format.width; ++x) {
            // Bytes 0 and 2 trade places to turn blue-first pixels into RGBA. The fourth source
            // byte carries no alpha, so the output is made opaque.
            dst[4 * x + 0] = src[4 * x + 2];
            dst[4 * x + 1] = src[4 * x + 1];
            dst[4 * x + 2] = src[4 * x + 0];
            dst[4 * x + 3] = 255;
        }
    }
}

void convert_yuyv(const uint8_t* data, const CameraFormat& format, const CameraRows& rows, uint8_t* out)
{
    // BT.601 limited range, integer form.
    auto put = [](uint8_t* dst, int y, int u, int v) {
        // Luma 16 is black and 235 white: 298 × 219 + 128 = 65390, shifted right by 8, gives 255.
        // Adding 128 rounds to nearest, and clamp_byte catches values outside 0 to 255.
        int c = 298 * (y - 16);
        dst[0] = clamp_byte((c + 409 * v + 128) >> 8);
        dst[1] = clamp_byte((c - 100 * u - 208 * v + 128) >> 8);
        dst[2] = clamp_byte((c + 516 * u + 128) >> 8);
        dst[3] = 255;
    };
    for (uint32_t j = 0; j < format.height; ++j) {
        uint64_t source_row = rows.bottom_up ? format.height - 1 - j : j;
        const uint8_t* src = data + source_row * rows.spacing;
        uint8_t* dst = out + size_t(j) * format.width * 4;
        for (uint32_t x = 0; x < format.width; ++x) {
            // Two neighbouring pixels share the colour bytes 1 and 3 and have their own luma in
            // byte 0 or 2. For x = 5 the group starts at byte 8, with luma in byte 10 and colour
            // in bytes 9 and 11.
            const uint8_t* pair = src + size_t(x / 2) * 4;
            put(dst + size_t(x) * 4, pair[(x % 2) * 2], pair[1] - 128, pair[3] - 128);
        }
    }
}

void convert_rgb24(const uint8_t* data, uint32_t width, uint32_t height, uint8_t* out)
{
    // The rows are taken as tightly packed and top-down, so one index runs over the whole picture.
    // Widening to size_t first keeps the product from overflowing 32 bits.
    size_t pixels = size_t(width) * height;
    for (size_t i = 0; i < pixels; ++i) {
        out[4 * i + 0] = data[3 * i + 0];
        out[4 * i + 1] = data[3 * i + 1];
        out[4 * i + 2] = data[3 * i + 2];
        out[4 * i + 3] = 255;
    }
}

} // namespace vl::platform
