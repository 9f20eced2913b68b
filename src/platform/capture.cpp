/*
 * Captures a target on a worker thread and publishes its pictures as RGBA frames, halved for wide
 * sources unless full quality is asked for. CaptureHandle starts the worker when constructed and
 * joins it when destroyed; in between they share a frame slot, a status, a quality flag and a stop
 * flag. Each pass of the loop grabs an image, converts it outside the lock, swaps it into the slot
 * and sleeps for what is left of its time budget. Conversion uses AVX2 where the processor has it,
 * and a scalar routine finishes each row or does all of it.
 */
#include "platform/capture.hpp"

#include "base/log.hpp"

#include <cstring>

namespace vl::platform {

namespace {

void set_status(Guarded<CaptureStatus>& status, CaptureStatus value)
{
    // A broken status lock is left alone.
    status.with([&](CaptureStatus& s) { s = std::move(value); });
}

// The worker's own copies of the shared pointers. The clock is not owned and must outlive the
// thread.
struct LoopShared {
    CaptureTarget target;
    SharedCaptureSlot slot;
    std::shared_ptr<Guarded<CaptureStatus>> status;
    std::shared_ptr<std::atomic<bool>> full_quality;
    std::shared_ptr<std::atomic<bool>> stop;
    CaptureSourceOpener opener;
    const Clock* clock;
};

// Used for the first status alone, so that a source without a size yet is shown as 1 x 1 and not 0
// x 0.
ContentSize at_least_one(ContentSize size)
{
    return {std::max<uint32_t>(size.width, 1), std::max<uint32_t>(size.height, 1)};
}

void capture_loop(LoopShared shared)
{
    // The source is opened here, on the worker, and is also used and destroyed on this thread.
    auto opened = shared.opener(shared.target);
    if (!opened) {
        logger("vintralume_platform_win::capture")->error("WGC capture error: {}", opened.error().chain());
        set_status(*shared.status, CaptureError {opened.error().outermost()});
        return;
    }
    std::unique_ptr<CaptureSource> source = std::move(*opened);
    // Keeps the size as reported, even 0 x 0. A first real size of 800 x 600 then differs from it
    // and updates the status.
    ContentSize known = source->size();
    ContentSize start_size = at_least_one(known);
    set_status(*shared.status, CaptureActive {source->name(), start_size.width, start_size.height});

    const Clock& clock = *shared.clock;
    FpsMeter fps(clock.now());
    // Starts without storage, since the output size is not known until the first image arrives.
    FrameBuffer reuse_candidate;
    uint64_t published = 0;
    bool previous_quality = shared.full_quality->load(std::memory_order_relaxed);

    while (!shared.stop->load(std::memory_order_relaxed)) {
        // Read once per pass, so that halving, output size and pacing agree even if the flag
        // changes meanwhile.
        bool full_quality = shared.full_quality->load(std::memory_order_relaxed);
        auto pass_start = clock.now();
        // The refresh comes before the grab, so the grab of this same pass already follows it.
        if (full_quality != previous_quality) {
            source->refresh();
            previous_quality = full_quality;
        }

        GrabResult grab = source->grab();
        // Without a frame the pass ends in the source's own wait instead of the pacing sleep
        // below, and any size in the result is not looked at.
        if (grab.kind == GrabResult::Kind::NoFrame) {
            source->wait(capture_idle_sleep(full_quality), clock);
            continue;
        }
        // Sizes with a zero side are ignored and the last good one stays. The status carries the
        // content's size, not that of the halved output.
        if (grab.content_size && *grab.content_size != known && grab.content_size->width > 0 &&
            grab.content_size->height > 0) {
            known = *grab.content_size;
            set_status(*shared.status, CaptureActive {source->name(), known.width, known.height});
        }
        // A skipped frame still updates the size above, then the loop grabs again without a pacing
        // sleep.
        if (grab.kind == GrabResult::Kind::Skipped)
            continue;
        if (grab.kind == GrabResult::Kind::Frame && grab.image.width != 0 && grab.image.height != 0) {
            const GrabbedImage& image = grab.image;
            bool halve = capture_halves(image.width, full_quality);
            ContentSize out_size = capture_output_size(image.width, image.height, full_quality);
            // The storage has to match the output size, because the converter writes 4 bytes for
            // each output pixel without a check.
            auto storage = next_frame_storage(reuse_candidate, size_t(out_size.width) * out_size.height * 4);
            convert_capture_frame(image, halve, storage.data());
            FrameBuffer fresh = make_frame_buffer(std::move(storage));

            float measured = fps.count_frame(clock.now());
            ++published;
            // The slot gets both the output size and the size before halving, together with the
            // picture they belong to.
            bool written = shared.slot->with([&](CaptureFrameSlot& slot) {
                slot.frame_counter = published;
                slot.width = out_size.width;
                slot.height = out_size.height;
                slot.source_width = image.width;
                slot.source_height = image.height;
                slot.fps = measured;
                std::swap(slot.frame, fresh);
            });
            // The displaced buffer (or, with a broken slot, the new one) is released outside
            // the lock and may be reused for the next frame.
            reuse_candidate = std::move(fresh);
            (void)written;
        }
        // The time spent on grabbing and converting counts against the budget, so a slow pass
        // sleeps less or not at all.
        auto rest = capture_pace_sleep(full_quality, clock.now() - pass_start);
        if (rest > std::chrono::steady_clock::duration::zero())
            clock.sleep_for(rest);
    }
}

} // namespace

// Width alone decides: 1600 is halved to 800, while 1599 stays as it is.
bool capture_halves(uint32_t source_width, bool full_quality) { return !full_quality && source_width >= 1600; }

// Must round as convert_rows does, since the buffer is allocated from this result. 1921 x 1081
// halves to 960 x 540, and the odd column and row are dropped.
ContentSize capture_output_size(uint32_t source_width, uint32_t source_height, bool full_quality)
{
    if (capture_halves(source_width, full_quality))
        return {source_width / 2, source_height / 2};
    return {source_width, source_height};
}

namespace {

// Pixels [from, out_width) of one output row; `step` is 2 when halving.
void convert_row_scalar(const uint8_t* row, uint8_t* dst, uint32_t from, uint32_t out_width, size_t step)
{
    for (uint32_t x = from; x < out_width; ++x) {
        uint32_t pixel;
        // Copying through memcpy makes unaligned rows legal and avoids reading the bytes through a
        // pointer of another type.
        std::memcpy(&pixel, row + size_t(x) * step * 4, 4);
        // Little-endian B, G, R, A in; R, G, B, 255 out.
        uint32_t rgba = ((pixel >> 16) & 0xffu) | (pixel & 0xff00u) | ((pixel & 0xffu) << 16) | 0xff000000u;
        // Bytes 11 22 33 44 load as 0x44332211, become 0xff112233 and are stored as 33 22 11 ff.
        std::memcpy(dst + size_t(x) * 4, &rgba, 4);
    }
}

// Walks the output rows. The kernel converts pixels from the left and returns how many it
// finished; the scalar routine starts at that count, so a kernel may leave a remainder of any
// length.
template <class RowKernel>
void convert_rows(const GrabbedImage& image, bool halve, uint8_t* out, RowKernel vector_part)
{
    uint32_t out_width = halve ? image.width / 2 : image.width;
    uint32_t out_height = halve ? image.height / 2 : image.height;
    size_t step = halve ? 2 : 1;
    for (uint32_t y = 0; y < out_height; ++y) {
        // Halving picks every second row and pixel without averaging: output row 3 reads source
        // row 6. The row pitch is used because source rows may be padded.
        const uint8_t* row = image.pixels + size_t(y) * step * image.row_pitch;
        uint8_t* dst = out + size_t(y) * out_width * 4;
        convert_row_scalar(row, dst, vector_part(row, dst, out_width), out_width, step);
    }
}

bool have_avx2()
{
    // The static keeps the answer, so the processor is asked once and not for every frame.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

} // namespace

void convert_capture_frame_scalar(const GrabbedImage& image, bool halve, uint8_t* out)
{
    // A kernel that reports 0 finished pixels leaves the whole row to the scalar routine.
    convert_rows(image, halve, out, [](const uint8_t*, uint8_t*, uint32_t) { return 0u; });
}

bool convert_capture_frame_avx2(const GrabbedImage& image, bool halve, uint8_t* out)
{
    // The check has to come first, because AVX2 instructions fault on a processor without them. On
    // false nothing has been written to out.
    if (!have_avx2())
        return false;
    convert_rows(image, halve, out, [halve](const uint8_t* row, uint8_t* dst, uint32_t out_width) {
        return avx2::convert_capture_row(row, dst, out_width, halve);
    });
    return true;
}

void convert_capture_frame(const GrabbedImage& image, bool halve, uint8_t* out)
{
    // Falls back to the scalar version when the other one reports that it did nothing.
    if (!convert_capture_frame_avx2(image, halve, out))
        convert_capture_frame_scalar(image, halve, out);
}

// Returns the unused part of the budget, dropping rests under 2 ms. With a budget of 30 ms, a pass
// of 12 ms would rest 18 ms, and one of 29 ms would go straight on.
std::chrono::steady_clock::duration capture_pace_sleep(bool full_quality, std::chrono::steady_clock::duration elapsed)
{
    auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(capture_budget(full_quality));
    if (elapsed >= budget)
        return std::chrono::steady_clock::duration::zero();
    auto rest = budget - elapsed;
    if (rest < std::chrono::milliseconds(2))
        return std::chrono::steady_clock::duration::zero();
    return rest;
}

// The worker starts within the constructor, in reduced quality until set_full_quality says
// otherwise. The clock is passed on by address and must outlive the handle.
CaptureHandle::CaptureHandle(CaptureTarget target, CaptureSourceOpener opener, const Clock& clock)
    : target_(std::move(target)),
      slot_(std::make_shared<Guarded<CaptureFrameSlot>>()),
      status_(std::make_shared<Guarded<CaptureStatus>>(CaptureStarting {})),
      full_quality_(std::make_shared<std::atomic<bool>>(false)),
      stop_(std::make_shared<std::atomic<bool>>(false))
{
    LoopShared shared {target_, slot_, status_, full_quality_, stop_, std::move(opener), &clock};
    try {
        worker_.emplace("zqk-wgc-capture", [shared = std::move(shared)]() mutable { capture_loop(std::move(shared)); });
    } catch (const std::exception&) {
        // No worker: the status stays Starting and nothing is reported.
    }
}

CaptureHandle::~CaptureHandle()
{
    // The flag has to be set before the join. The loop looks at it once per pass, so destruction
    // waits for the current pass, including its sleep.
    stop_->store(true, std::memory_order_relaxed);
    if (worker_) {
        worker_->join(); // a fatal failure of the worker is swallowed
        worker_.reset();
    }
}

CaptureStatus CaptureHandle::status() const
{
    // Falls back to Starting if the status cannot be read under its lock.
    return status_->with([](CaptureStatus& s) { return s; }).value_or(CaptureStarting {});
}

std::optional<CaptureFrameSlot> CaptureHandle::latest_frame(uint64_t last_seen) const
{
    return platform::latest_frame(*slot_, last_seen);
}

// The rate stored with the latest published frame; it does not drop by itself while no frames
// arrive.
float CaptureHandle::fps() const { return slot_->with([](CaptureFrameSlot& s) { return s.fps; }).value_or(0.0f); }

// Takes effect at the worker's next pass. Relaxed order is enough, as no other data depends on the
// flag.
void CaptureHandle::set_full_quality(bool full_quality) { full_quality_->store(full_quality, std::memory_order_relaxed); }

std::unique_ptr<CaptureHandle> start_capture(CaptureTarget target)
{
    return start_capture(std::move(target), open_capture_source);
}

std::unique_ptr<CaptureHandle> start_capture(CaptureTarget target, CaptureSourceOpener opener, const Clock& clock)
{
    return std::make_unique<CaptureHandle>(std::move(target), std::move(opener), clock);
}

} // namespace vl::platform
