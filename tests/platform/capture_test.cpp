/*
 * Tests screen capture in two layers: pure functions for pixel conversion, pacing and frame rate
 * are checked against fixed numbers, then a capture worker is run against sources written for the
 * tests. The worker gets its source from a factory given to start_capture, so no real display is
 * involved. A test and its source share a small block of state under a mutex, and results come
 * back through capture_status and capture_latest_frame. The worker runs at its own pace, so the
 * tests wait with eventually for a state before they check exact values.
 */
#include "platform/capture.hpp"

#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace vl::platform;
using namespace std::chrono_literals;

using vl::test::eventually;

// Width alone decides: 1600x900 is halved, while 1599x1200 keeps its size although it is taller.
// Full quality turns halving off at any width. Odd sizes round down, so 3841x2161 gives 1920x1080.
TEST(CaptureConversion, HalvingFromWidth1600)
{
    struct Case {
        uint32_t w, h;
        bool full_quality;
        uint32_t out_w, out_h;
    };
    for (Case c : {Case {1920, 1080, false, 960, 540}, Case {1600, 900, false, 800, 450},
                   Case {1599, 1200, false, 1599, 1200}, Case {3841, 2161, false, 1920, 1080},
                   Case {3840, 2160, true, 3840, 2160}, Case {1600, 4000, true, 1600, 4000}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " full " << c.full_quality);
        EXPECT_EQ(capture_output_size(c.w, c.h, c.full_quality), (ContentSize {c.out_w, c.out_h}));
    }
}

TEST(CaptureConversion, ColourOrderPaddedPitchAndTopLeftOfEachBlock)
{
    // 4 x 2 source with 12 padding bytes a row; pixel (x, y) = B x, G y, R 30, A 0, with the
    // padding bytes set so that reading them would show.
    const uint32_t w = 4, h = 2;
    // The pitch is 28 bytes here, of which 16 are pixels. Code that stepped by width * 4 would
    // start row 1 inside the 0xAB padding.
    const size_t pitch = w * 4 + 12;
    std::vector<uint8_t> source(pitch * h, 0xAB);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &source[y * pitch + x * 4];
            // Blue carries the column and green the row, so each output pixel tells which source
            // pixel it came from, and swapping red and blue would show.
            p[0] = uint8_t(10 + x);
            p[1] = uint8_t(20 + y);
            p[2] = 30;
            // A source alpha of 0 must still come out as 255: the output is opaque whatever the
            // source holds there.
            p[3] = 0;
        }
    GrabbedImage image {source.data(), w, h, pitch};

    // The output rows are packed without padding: 4 x 2 pixels take 32 bytes, against 56 in the
    // source.
    std::vector<uint8_t> full(w * h * 4);
    convert_capture_frame(image, false, full.data());
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            expected.insert(expected.end(), {30, uint8_t(20 + y), uint8_t(10 + x), 255});
    EXPECT_EQ(full, expected);

    // Halved: columns 0 and 2 of row 0 (an average would mix in columns 1 and 3 and row 1).
    std::vector<uint8_t> half(2 * 1 * 4);
    convert_capture_frame(image, true, half.data());
    EXPECT_EQ(half, (std::vector<uint8_t> {30, 20, 10, 255, 30, 20, 12, 255}));
}

// The vector kernel gives the plain loop's bytes: widths around the 8-pixel block (and 1, odd
// widths, a 1080p row), halved and not, rows padded past width * 4, the output at any
// alignment. The output buffer has a guard area around it that must stay untouched.
TEST(CaptureConversion, Avx2MatchesTheScalarLoopOnRandomInput)
{
    // An empty image turns the call into a plain query: there are no pixels to write, so a null
    // output will do, and the result tells whether the kernel can run here.
    if (!convert_capture_frame_avx2({}, false, nullptr))
        GTEST_SKIP() << "this processor has no AVX2";
    // The fixed seed repeats the same widths and bytes on each run, so a failure named by the
    // trace can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint32_t> widths {1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 63, 65, 1919, 1920};
    for (int i = 0; i < 20; ++i)
        widths.push_back(std::uniform_int_distribution<uint32_t>(1, 300)(rng));
    for (uint32_t width : widths)
        for (uint32_t height : {1u, 2u, 5u})
            for (size_t padding : {size_t(0), size_t(4), size_t(13)})
                for (bool halve : {false, true}) {
                    SCOPED_TRACE(testing::Message() << width << "x" << height << " padding " << padding << " halve " << halve);
                    const size_t pitch = size_t(width) * 4 + padding;
                    std::vector<uint8_t> source(pitch * height);
                    for (auto& byte : source)
                        byte = uint8_t(rng());
                    GrabbedImage image {source.data(), width, height, pitch};
                    // Integer division can leave nothing: a width or height of 1 halves to 0, so
                    // bytes is 0 and neither loop may write at all.
                    ContentSize out = halve ? ContentSize {width / 2, height / 2} : ContentSize {width, height};
                    const size_t bytes = size_t(out.width) * out.height * 4, guard = 64;
                    // The output at 32-byte, 4-byte and odd offsets.
                    for (size_t shift : {size_t(0), size_t(4), size_t(13)}) {
                        // Both buffers start with the same filler, and they are compared whole. A
                        // vector store that runs past the last partial block therefore shows up as
                        // a difference in the guard, even when the picture itself is right.
                        std::vector<uint8_t> expected(shift + bytes + guard, 0x5A), actual = expected;
                        convert_capture_frame_scalar(image, halve, expected.data() + shift);
                        ASSERT_TRUE(convert_capture_frame_avx2(image, halve, actual.data() + shift));
                        ASSERT_EQ(actual, expected) << "shift " << shift;
                    }
                }
}

// The time already spent is taken from a budget of 32 ms, or 14 ms at full quality: 32 - 10 = 22
// and 14 - 10 = 4. A rest below 2 ms counts as none, so 12 ms + 1 us gives 0, and so does an
// overrun such as 40 ms, never a negative sleep.
TEST(CapturePacing, RestOfTheBudgetWhenAtLeastTwoMilliseconds)
{
    EXPECT_EQ(capture_pace_sleep(false, 10ms), 22ms);
    EXPECT_EQ(capture_pace_sleep(true, 10ms), 4ms);
    EXPECT_EQ(capture_pace_sleep(true, 12ms), 2ms);
    EXPECT_EQ(capture_pace_sleep(true, 12ms + 1us), 0ms);
    EXPECT_EQ(capture_pace_sleep(false, 40ms), 0ms);
    // These two intervals are also the wait bounds that the idle wait test further down expects.
    EXPECT_EQ(capture_idle_sleep(true), 2ms);
    EXPECT_EQ(capture_idle_sleep(false), 8ms);
}

TEST(CaptureTarget, Equality)
{
    EXPECT_EQ(CaptureTarget(DisplayTarget {1}), CaptureTarget(DisplayTarget {1}));
    EXPECT_NE(CaptureTarget(DisplayTarget {1}), CaptureTarget(DisplayTarget {0}));
    EXPECT_EQ(CaptureTarget(WindowTarget {"Editor", 42}), CaptureTarget(WindowTarget {"Editor", 42}));
    // Names compare exactly, so one trailing space makes another target even with the same number.
    EXPECT_NE(CaptureTarget(WindowTarget {"Editor", 42}), CaptureTarget(WindowTarget {"Editor ", 42}));
    EXPECT_NE(CaptureTarget(WindowTarget {"Editor", 42}), CaptureTarget(WindowTarget {"Editor", 43}));
    // The kind of target counts too: a display and a window differ even when both hold 0.
    EXPECT_NE(CaptureTarget(DisplayTarget {0}), CaptureTarget(WindowTarget {"", 0}));
}

TEST(FrameBufferReclaim, OnlyTheLastReferenceGivesItsStorage)
{
    std::vector<uint8_t> storage(64, 7);
    // Taken before the move, so that the check below can prove the same allocation comes back and
    // not a copy.
    const uint8_t* bytes = storage.data();
    FrameBuffer buffer = make_frame_buffer(std::move(storage));
    FrameBuffer reader = buffer;
    // The call gives up the reference passed in even when it fails, which leaves the reader as the
    // sole owner and lets the second attempt succeed.
    EXPECT_FALSE(try_reclaim_frame_buffer(std::move(buffer)));
    EXPECT_EQ(reader.use_count(), 1); // the worker's reference was given up

    auto back = try_reclaim_frame_buffer(std::move(reader));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), bytes);
    EXPECT_EQ(back->size(), 64u);
}

TEST(FpsMeter, MeasuresOverWindowsOfAtLeastThreeQuartersOfASecond)
{
    std::chrono::steady_clock::time_point t0 {};
    FpsMeter meter(t0);
    for (int i = 1; i <= 29; ++i)
        EXPECT_EQ(meter.count_frame(t0 + i * 25ms), 0.0f) << i; // 0.725 s
    // Frame 30 closes the first window: 30 frames over 0.75 s is 40 per second. Until then the
    // meter reports 0.
    EXPECT_FLOAT_EQ(meter.count_frame(t0 + 750ms), 30.0f / 0.75f);
    EXPECT_FLOAT_EQ(meter.count_frame(t0 + 800ms), 40.0f); // the value holds until the next window
    // The second window began at 750 ms and holds the frames at 800 and 1750 ms: 2 frames over 1
    // s.
    EXPECT_FLOAT_EQ(meter.count_frame(t0 + 1750ms), 2.0f);
}

// A source that hands out numbered frames on demand.
class FakeSource final : public CaptureSource {
public:
    // Shared between the test and the source inside the worker, so each access after start-up
    // takes the mutex. pending is the number of frames grab may still hand out.
    struct Control {
        std::mutex mutex;
        int pending = 0;
        uint32_t width = 1920, height = 1080;
        int refreshes = 0;
    };
    explicit FakeSource(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    const std::string& name() const override { return name_; }
    // An empty size on purpose: the worker has to raise it to 1x1 for its first status.
    ContentSize size() const override { return {0, 0}; }
    // Queues one more frame, as a real source would offer its unchanged content again.
    void refresh() override
    {
        std::lock_guard lock(control_->mutex);
        ++control_->refreshes;
        ++control_->pending;
    }
    GrabResult grab() override
    {
        std::lock_guard lock(control_->mutex);
        GrabResult result;
        // With nothing pending the default result goes back, which stands for no new content.
        if (control_->pending == 0)
            return result;
        --control_->pending;
        ++grabbed_;
        // Each byte of a frame holds the frame's number, so one byte is enough to identify it. The
        // buffer is reused, so the image returned below is valid only until the next grab.
        pixels_.assign(size_t(control_->width) * control_->height * 4, uint8_t(grabbed_));
        result.kind = GrabResult::Kind::Frame;
        result.content_size = ContentSize {control_->width, control_->height};
        result.image = {pixels_.data(), control_->width, control_->height, size_t(control_->width) * 4};
        return result;
    }

private:
    std::shared_ptr<Control> control_;
    std::string name_ = "DISPLAY1";
    std::vector<uint8_t> pixels_;
    int grabbed_ = 0;
};

TEST(CaptureWorker, SlotCountersStatusAndFrozenReaderCopies)
{
    auto control = std::make_shared<FakeSource::Control>();
    auto handle = start_capture(DisplayTarget {0}, [control](const CaptureTarget&) {
        return vl::Result<std::unique_ptr<CaptureSource>>(std::make_unique<FakeSource>(control));
    });
    // The item's size is raised to at least 1 before the first frame.
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<CaptureActive>(capture_status(*handle)); }));
    EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureActive {"DISPLAY1", 1, 1}}));
    EXPECT_FALSE(capture_latest_frame(*handle, 0));

    {
        std::lock_guard lock(control->mutex);
        control->pending = 1;
    }
    // The second argument is the last counter the reader has seen: 0 accepts frame 1, while
    // passing 1 further down gives nothing until a newer frame arrives.
    std::optional<CaptureFrameSlot> first;
    ASSERT_TRUE(eventually([&] { return (first = capture_latest_frame(*handle, 0)).has_value(); }));
    EXPECT_EQ(first->frame_counter, 1u);
    EXPECT_EQ(std::tuple(first->width, first->height, first->source_width, first->source_height),
              std::tuple(960u, 540u, 1920u, 1080u));
    // The status reports the source's size, not the halved size of the slot.
    EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureActive {"DISPLAY1", 1920, 1080}}));
    EXPECT_FALSE(capture_latest_frame(*handle, 1));

    // The reader keeps its copy while more frames come: its bytes never change.
    const std::vector<uint8_t> snapshot = *first->frame;
    {
        std::lock_guard lock(control->mutex);
        control->pending = 3;
    }
    std::optional<CaptureFrameSlot> later;
    // Asking for a counter above 3 skips frames 2 and 3, so the slot must hold the fourth.
    ASSERT_TRUE(eventually([&] { return (later = capture_latest_frame(*handle, 3)).has_value(); }));
    EXPECT_EQ(*first->frame, snapshot);
    EXPECT_NE(later->frame.get(), first->frame.get());
    EXPECT_EQ((*later->frame)[0], 4);

    // The quality flag re-reads the unchanged content at full size.
    handle->set_full_quality(true);
    // pending is back at 0 here, so a fifth frame can come only from the worker calling refresh
    // after the flag changes.
    std::optional<CaptureFrameSlot> full;
    ASSERT_TRUE(eventually([&] { return (full = capture_latest_frame(*handle, 4)).has_value(); }));
    EXPECT_EQ(std::tuple(full->width, full->height), std::tuple(1920u, 1080u));
    EXPECT_EQ(full->frame->size(), 1920u * 1080 * 4);
}

// With nothing new, the worker hands the wait to the source, bounded by the idle interval of
// the current quality; the default wait sleeps that long on the injected clock.
TEST(CaptureWorker, IdleWaitIsTheSourcesWaitBoundedByTheIdleInterval)
{
    struct Waits {
        std::mutex mutex;
        std::vector<std::chrono::nanoseconds> timeouts;
    };
    class StillSource final : public CaptureSource {
    public:
        explicit StillSource(std::shared_ptr<Waits> waits) : waits_(std::move(waits)) {}
        const std::string& name() const override { return name_; }
        ContentSize size() const override { return {640, 480}; }
        // Never has a frame, so each pass of the worker ends in the idle wait.
        GrabResult grab() override { return {}; }
        bool wait(std::chrono::nanoseconds timeout, const vl::Clock& clock) override
        {
            {
                // The lock is released before the base wait, so the test can count while the
                // worker waits.
                std::lock_guard lock(waits_->mutex);
                waits_->timeouts.push_back(timeout);
            }
            // The base wait is what advances the manual clock, which the final sum relies on.
            return CaptureSource::wait(timeout, clock);
        }

    private:
        std::shared_ptr<Waits> waits_;
        std::string name_ = "DISPLAY1";
    };

    auto waits = std::make_shared<Waits>();
    vl::test::ManualClock clock;
    auto handle = start_capture(
        DisplayTarget {0},
        [waits](const CaptureTarget&) {
            return vl::Result<std::unique_ptr<CaptureSource>>(std::make_unique<StillSource>(waits));
        },
        clock);
    auto count = [&] {
        std::lock_guard lock(waits->mutex);
        return waits->timeouts.size();
    };
    ASSERT_TRUE(eventually([&] { return count() >= 5; }));
    // The worker keeps waiting meanwhile: the passes counted between these two reads may have
    // read the flag before or after it changed.
    const size_t before = count();
    handle->set_full_quality(true);
    const size_t after = count();
    ASSERT_TRUE(eventually([&] { return count() >= after + 5; }));
    // The worker has to be finished before the totals are compared: a wait already recorded but
    // not yet slept would put the sum ahead of the clock.
    handle.reset();

    std::lock_guard lock(waits->mutex);
    std::chrono::nanoseconds total {0};
    // Entries from before to after are left unchecked. With before 5 and after 6, entries 0 to 4
    // must be 8 ms and those from 7 on 2 ms. Entry 6 is left out because its timeout may have been
    // chosen before the flag changed and recorded after the count.
    for (size_t i = 0; i < waits->timeouts.size(); ++i) {
        if (i < before) {
            EXPECT_EQ(waits->timeouts[i], 8ms) << i;
        } else if (i > after) {
            EXPECT_EQ(waits->timeouts[i], 2ms) << i;
        }
        total += waits->timeouts[i];
    }
    // Equality also shows that the worker sleeps on this clock nowhere else: any other sleep would
    // make the elapsed time larger.
    EXPECT_EQ(clock.elapsed(), total);
}

TEST(CaptureWorker, SetUpFailureIsTheStatusText)
{
    auto handle = start_capture(WindowTarget {"Nada", 7}, [](const CaptureTarget&) -> vl::Result<std::unique_ptr<CaptureSource>> {
        // The error has a cause and an outer context. Only the context reaches the status, so the
        // xcb text must not appear in it.
        return vl::fail(vl::Error("xcb_get_geometry fallo").context("CreateForWindow fallo (la ventana pudo cerrarse)"));
    });
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<CaptureError>(capture_status(*handle)); }));
    EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureError {"CreateForWindow fallo (la ventana pudo cerrarse)"}}));
    EXPECT_FALSE(capture_latest_frame(*handle, 0));
    EXPECT_EQ(capture_fps(*handle), 0.0f);
}

} // namespace
