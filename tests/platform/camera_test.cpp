/*
 * Drives the camera worker against a scripted device layer and checks what a reader sees: the
 * latest frame, its counter and the status. A test fills one shared FakeCamera, FakeSystem lists
 * and opens it, and the FakeDevice it returns answers from the same object while recording what
 * the worker asked for. sync_camera starts and stops the worker, which runs on its own thread, so
 * results are polled with eventually. The V4l2Cameras tests at the end use the Linux
 * implementation instead, once on a scratch directory and once on real hardware.
 */
#include "platform/camera.hpp"
#include "platform/linux/v4l2_camera.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace vl::platform;
using namespace std::chrono_literals;

using vl::test::eventually;

// What the fake camera does once its samples are used up.
enum class AfterSamples { Stall, Unplugged };

// Script and record in one object, shared by the test, the system and each device opened from it.
// The upper fields say how the camera behaves; the ones after the mutex note what the worker did.
struct FakeCamera {
    // An empty entry is a camera without a name; the status then shows a fallback numbered from 1.
    std::vector<std::optional<std::string>> names {std::string("Webcam de prueba")};
    int open_errno = 0;
    int negotiate_errno = 0;
    CameraFormat format {4, 2, 16, CameraPixels::Xbgr32};
    bool only_640x480 = false;
    std::vector<std::vector<uint8_t>> samples;
    AfterSamples after = AfterSamples::Stall;
    std::atomic<bool> hold_list {false}; // a worker waits in its set-up while this is set

    // Held by open(), negotiate() and read() while they use the script and the record. list() does
    // not take it, which is why hold_list is atomic.
    std::mutex mutex;
    uint32_t asked_width = 0, asked_height = 0;
    // 99 matches no position used here, so a check of the position also proves that open() ran.
    size_t opened_position = 99;
    std::chrono::milliseconds longest_wait {0};
    int failed_reads = 0;
    int opens = 0;
};

class FakeDevice final : public CameraDevice {
public:
    explicit FakeDevice(std::shared_ptr<FakeCamera> camera) : camera_(std::move(camera)) {}
    // The request is recorded before a failure is returned, and it does not influence the answer:
    // the script alone decides the format, as a driver may pick another size than the one asked
    // for.
    vl::Result<CameraFormat> negotiate(uint32_t width, uint32_t height) override
    {
        std::lock_guard lock(camera_->mutex);
        camera_->asked_width = width;
        camera_->asked_height = height;
        if (camera_->negotiate_errno)
            return vl::fail_os("VIDIOC_S_FMT", camera_->negotiate_errno);
        CameraFormat format = camera_->format;
        if (camera_->only_640x480) {
            format.width = 640;
            format.height = 480;
        }
        return format;
    }
    // Hands out the scripted samples in order, then follows `after`. Failed comes back at once,
    // while NoSample comes after the whole timeout.
    CameraRead read(std::chrono::milliseconds timeout, CameraSample& sample) override
    {
        std::unique_lock lock(camera_->mutex);
        camera_->longest_wait = std::max(camera_->longest_wait, timeout);
        if (next_ < camera_->samples.size()) {
            const auto& bytes = camera_->samples[next_++];
            // The sample borrows the scripted bytes, so a test must not replace `samples` while a
            // worker may still be using one.
            sample = {bytes.data(), bytes.size()};
            return CameraRead::Sample;
        }
        if (camera_->after == AfterSamples::Unplugged) {
            ++camera_->failed_reads;
            return CameraRead::Failed;
        }
        // Sleeping with the mutex held would block a test thread that wants to look at the record.
        lock.unlock();
        std::this_thread::sleep_for(timeout); // a camera that delivers nothing and never fails
        return CameraRead::NoSample;
    }
    vl::Status decode_rgb24(const CameraSample& sample, std::vector<uint8_t>& rgb) override
    {
        // "Compressed" samples: one byte 'J' then raw RGB; anything else does not decode.
        if (sample.length == 0 || sample.data[0] != 'J')
            return vl::fail("decode");
        // Drops the marker byte: {'J', 1, 2, 3} decodes to the single RGB pixel {1, 2, 3}.
        rgb.assign(sample.data + 1, sample.data + sample.length);
        return {};
    }

private:
    std::shared_ptr<FakeCamera> camera_;
    // The position belongs to the device, not to the camera, so each open() replays the samples
    // from the first one. Tests that restart the worker rely on this to get a frame again.
    size_t next_ = 0;
};

class FakeSystem final : public CameraSystem {
public:
    explicit FakeSystem(std::shared_ptr<FakeCamera> camera) : camera_(std::move(camera)) {}
    vl::Result<std::vector<std::optional<std::string>>> list() override
    {
        // Holds the worker ahead of open(), so the status stays at Starting. Nothing but clearing
        // the flag ends this loop, so a test that sets it has to clear it before it waits for the
        // worker to finish.
        while (camera_->hold_list)
            std::this_thread::sleep_for(1ms);
        return camera_->names;
    }
    vl::Result<std::unique_ptr<CameraDevice>> open(size_t position) override
    {
        std::lock_guard lock(camera_->mutex);
        camera_->opened_position = position;
        // Counted before the scripted failure, so that opens also shows attempts that failed.
        ++camera_->opens;
        if (camera_->open_errno)
            return vl::fail_os("open", camera_->open_errno);
        return std::unique_ptr<CameraDevice>(std::make_unique<FakeDevice>(camera_));
    }

private:
    std::shared_ptr<FakeCamera> camera_;
};

// A B, G, R, X image whose pixel (x, y) is B = x, G = y, R = 100 + row in memory, rows
// `stride` bytes apart (|stride| - width * 4 padding bytes of 0xEE).
std::vector<uint8_t> bgrx_image(uint32_t width, uint32_t height, int64_t stride)
{
    // Rows are written in memory order, so strides 16 and -16 give the same bytes; the sign
    // matters to the reader alone. The spacing must be at least width * 4, or pixels would run
    // past the end; for a format with stride 0 the callers pass 16 instead.
    size_t spacing = size_t(stride < 0 ? -stride : stride);
    std::vector<uint8_t> bytes(spacing * height, 0xEE);
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &bytes[row * spacing + x * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(row);
            p[2] = uint8_t(100 + row);
            // Left at 0 so that an alpha of 255 in the output can't have been copied from the
            // source.
            p[3] = 0;
        }
    return bytes;
}

struct CameraFixture : ::testing::Test {
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
    std::unique_ptr<CameraHandle> handle = new_camera_handle(0, std::make_shared<FakeSystem>(camera));

    // Empty if no frame came in time, so callers assert on the result before they use it.
    std::optional<FrameSlot> wait_frame(uint64_t last_seen)
    {
        std::optional<FrameSlot> frame;
        eventually([&] { return (frame = camera_latest_frame(*handle, last_seen)).has_value(); });
        return frame;
    }
    // Any status other than Starting ends the wait, Off included, so call it after sync_camera has
    // been told to start. If time runs out it returns Starting and the caller's comparison fails.
    CameraStatus wait_status_change()
    {
        eventually([&] { return !std::holds_alternative<CameraStarting>(camera_status(*handle)); });
        return camera_status(*handle);
    }
};

TEST_F(CameraFixture, StrideRowsAndColourOrder)
{
    struct Case {
        int64_t stride;
        bool upright_from_last_row;
    };
    // For width 4: rows of 80 bytes with 64 of padding; a stride of -16, where the last row in
    // memory is the top of the picture; and 0, which stands for packed rows of 16 bytes.
    for (Case c : {Case {4 * 4 + 64, false}, Case {-(4 * 4), true}, Case {0, false}}) {
        SCOPED_TRACE(c.stride);
        camera->format = {4, 2, c.stride, CameraPixels::Xbgr32};
        camera->samples = {bgrx_image(4, 2, c.stride == 0 ? 16 : c.stride)};
        // A handle of its own for each case: it is destroyed at the end of the pass, before the
        // next one rewrites the format and the samples.
        auto h = new_camera_handle(0, std::make_shared<FakeSystem>(camera));
        sync_camera(*h, true, 0);
        std::optional<FrameSlot> frame;
        ASSERT_TRUE(eventually([&] { return (frame = camera_latest_frame(*h, 0)).has_value(); }));
        // 32 bytes for each stride, as the padding does not reach the published frame.
        ASSERT_EQ(frame->frame->size(), 4u * 2 * 4);
        for (uint32_t j = 0; j < 2; ++j)
            for (uint32_t x = 0; x < 4; ++x) {
                const uint8_t* p = frame->frame->data() + (j * 4 + x) * 4;
                // With stride -16, output row 0 comes from memory row 1, so its G is 1 and its R
                // is 101.
                uint8_t memory_row = uint8_t(c.upright_from_last_row ? 1 - j : j);
                EXPECT_EQ(p[0], 100 + memory_row); // R from the third byte
                EXPECT_EQ(p[1], memory_row);
                EXPECT_EQ(p[2], x);
                EXPECT_EQ(p[3], 255);
            }
    }
}

TEST_F(CameraFixture, ShortSampleIsDroppedAndTheNextPublished)
{
    auto full = bgrx_image(4, 2, 16);
    auto short_by_one = full;
    short_by_one.pop_back();
    // The format needs 2 rows of 16 bytes, 32 in all; the first sample has 31.
    camera->samples = {short_by_one, full};
    sync_camera(*handle, true, 0);
    auto frame = wait_frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_counter, 1u); // the short sample never counted
    EXPECT_EQ(camera_status(*handle), (CameraStatus {CameraActive {"Webcam de prueba", 4, 2}}));
}

TEST_F(CameraFixture, YuyvAndDecodedFormats)
{
    // YUYV: two pixels, white (Y 235) and black (Y 16), neutral chroma; rows padded by 8.
    camera->format = {2, 1, 12, CameraPixels::Yuyv};
    // The first 4 of the 12 bytes hold both pixels as Y, U, Y, V. In limited range Y 235 becomes
    // 255 and Y 16 becomes 0.
    camera->samples = {{235, 128, 16, 128, 0, 0, 0, 0, 0, 0, 0, 0}};
    sync_camera(*handle, true, 0);
    auto frame = wait_frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame->frame, (std::vector<uint8_t> {255, 255, 255, 255, 0, 0, 0, 255}));

    // A decoded format: an undecodable sample is dropped, a good one published.
    sync_camera(*handle, false, 0);
    // Want false has ended the worker and emptied the slot, so the format can be swapped here and
    // the wait below can't pick up the YUYV picture.
    camera->format = {1, 1, 0, CameraPixels::Other};
    camera->samples = {{'x'}, {'J', 1, 2, 3}};
    sync_camera(*handle, true, 0);
    frame = wait_frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_counter, 1u);
    EXPECT_EQ(*frame->frame, (std::vector<uint8_t> {1, 2, 3, 255}));
}

TEST_F(CameraFixture, AsksFor720pAndTakesWhatTheDriverGives)
{
    camera->only_640x480 = true;
    // Sized for the 640x480 answer, 1228800 bytes, and not for the 1280x720 request; a worker that
    // trusted its own request would find the sample too short.
    camera->samples = {std::vector<uint8_t>(640 * 480 * 4, 7)};
    sync_camera(*handle, true, 0);
    auto frame = wait_frame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(camera->asked_width, 1280u);
    EXPECT_EQ(camera->asked_height, 720u);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    EXPECT_EQ(camera_status(*handle), (CameraStatus {CameraActive {"Webcam de prueba", 640, 480}}));
}

TEST_F(CameraFixture, SetUpFailuresGiveTheirTexts)
{
    struct Case {
        int open_errno;
        int negotiate_errno;
        CameraFormat format;
        std::string text;
    };
    const std::string busy = "No se pudo abrir la camara 'Webcam de prueba' (puede estar ocupada)";
    // A busy device gives the same text whether open() or negotiate() reports it. A zero width is
    // enough for the third text, which says 0x0 although the height is 480.
    for (const Case& c : {Case {EBUSY, 0, {4, 2, 0, CameraPixels::Xbgr32}, busy},
                          Case {0, EBUSY, {4, 2, 0, CameraPixels::Xbgr32}, busy},
                          Case {0, 0, {0, 480, 0, CameraPixels::Xbgr32}, "Camara reporto resolucion 0x0"}}) {
        SCOPED_TRACE(c.text);
        camera->open_errno = c.open_errno;
        camera->negotiate_errno = c.negotiate_errno;
        camera->format = c.format;
        auto h = new_camera_handle(0, std::make_shared<FakeSystem>(camera));
        sync_camera(*h, true, 0);
        ASSERT_TRUE(eventually([&] { return std::holds_alternative<CameraError>(camera_status(*h)); }));
        EXPECT_EQ(std::get<CameraError>(camera_status(*h)).text, c.text);
    }
}

TEST_F(CameraFixture, IndexPastTheEndOpensTheLastCameraWithItsFallbackName)
{
    camera->names = {std::string("Primera"), std::nullopt};
    camera->format = {4, 2, 0, CameraPixels::Xbgr32};
    camera->samples = {bgrx_image(4, 2, 16)};
    // Index 3 with two cameras falls back to the last position, 1. That entry has no name, so the
    // status counts from 1 and says "Camara 2".
    sync_camera(*handle, true, 3);
    EXPECT_EQ(wait_status_change(), (CameraStatus {CameraActive {"Camara 2", 4, 2}}));
    EXPECT_EQ(camera->opened_position, 1u);
}

TEST_F(CameraFixture, StalledAndUnpluggedCamerasStillStop)
{
    // Each wait is bounded, so neither sync_camera nor the destructor hangs on a silent camera.
    camera->samples = {bgrx_image(4, 2, 16)};
    sync_camera(*handle, true, 0);
    ASSERT_TRUE(wait_frame(0));
    sync_camera(*handle, false, 0);
    // The worker has ended, so the record is read without the mutex. The fake sleeps for the full
    // timeout, so this bound is also the longest that one silent read can hold up a stop.
    EXPECT_LE(camera->longest_wait, 100ms);
    EXPECT_GT(camera->longest_wait, 0ms);

    camera->after = AfterSamples::Unplugged;
    sync_camera(*handle, true, 0); // no worker runs between the two calls
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(camera->mutex);
        // A second failure shows that the worker went on reading after the first.
        return camera->failed_reads >= 2;
    }));
    // An unplugged camera is retried; the status and the last frame stay.
    EXPECT_TRUE(std::holds_alternative<CameraActive>(camera_status(*handle)));
    auto kept = camera_latest_frame(*handle, 0);
    ASSERT_TRUE(kept);
    // The new device replayed its one sample as frame 1, and the failed reads added nothing to the
    // counter.
    EXPECT_EQ(kept->frame_counter, 1u);
}

TEST_F(CameraFixture, SyncCameraStateMachine)
{
    camera->samples = {bgrx_image(4, 2, 16)};
    // Without a worker, want false changes only the index.
    sync_camera(*handle, false, 4);
    EXPECT_EQ(handle->index(), 4u);
    EXPECT_EQ(camera_status(*handle), (CameraStatus {CameraOff {}}));

    sync_camera(*handle, true, 0);
    ASSERT_TRUE(wait_frame(0));
    sync_camera(*handle, true, 0); // same index: one worker only
    EXPECT_EQ(camera->opens, 1);

    // Another index: the old frame stays until the new worker's first one (counter 1 again).
    camera->hold_list = true;
    sync_camera(*handle, true, 1);
    EXPECT_EQ(camera_status(*handle), (CameraStatus {CameraStarting {}}));
    auto kept = camera_latest_frame(*handle, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->frame_counter, 1u);
    EXPECT_EQ(kept->width, 4u);
    camera->hold_list = false;
    std::optional<FrameSlot> next;
    ASSERT_TRUE(eventually([&] {
        next = camera_latest_frame(*handle, 0);
        // Both workers number their first frame 1, so the counter can't tell them apart. The
        // buffer address can, because `kept` holds the old buffer alive and its address can't be
        // reused.
        return next && next->frame.get() != kept->frame.get();
    }));
    EXPECT_EQ(next->frame_counter, 1u); // the new worker counts from 1
    EXPECT_EQ(camera->opens, 2);

    // Want false with a worker: no frame, status Off, counter one up.
    sync_camera(*handle, false, 1);
    EXPECT_FALSE(camera_latest_frame(*handle, 0));
    EXPECT_EQ(camera_status(*handle), (CameraStatus {CameraOff {}}));
    // Emptying the slot moves the counter from 1 to 2, so a reader that had seen frame 1 can
    // notice the change.
    EXPECT_EQ(handle->slot()->lock()->frame_counter, 2u);
    EXPECT_TRUE(handle->slot()->lock()->frame->empty());
}

TEST_F(CameraFixture, WorkerThatFailedIsRetriedOnlyAfterWantFalse)
{
    camera->open_errno = EBUSY;
    sync_camera(*handle, true, 0);
    ASSERT_TRUE(std::holds_alternative<CameraError>(wait_status_change()));
    // Same index and still wanted: the failed worker is left as it is, and opens stays at 1.
    sync_camera(*handle, true, 0);
    EXPECT_TRUE(std::holds_alternative<CameraError>(camera_status(*handle)));
    EXPECT_EQ(camera->opens, 1);
    camera->open_errno = 0;
    camera->samples = {bgrx_image(4, 2, 16)};
    // Want false discards the failed worker, which lets the next call start a new one that sees
    // the cleared errno.
    sync_camera(*handle, false, 0);
    sync_camera(*handle, true, 0);
    EXPECT_TRUE(wait_frame(0));
    EXPECT_EQ(camera->opens, 2);
}

TEST(V4l2Cameras, NoDeviceNodesMeansNotFound)
{
    vl::test::TempDir dev;
    // The name begins like a device node but this is an empty regular file, so the scan has an
    // entry to reject.
    vl::test::write_file(dev / "video-not-a-node", "");
    auto handle = new_camera_handle(0, vl::platform::v4l2_cameras(dev.path()));
    sync_camera(*handle, true, 0);
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<CameraNotFound>(camera_status(*handle)); }));
    EXPECT_FALSE(camera_latest_frame(*handle, 0));
}

TEST(V4l2Cameras, RealCameraDeliversFrames)
{
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev"))
        any = any || entry.path().filename().string().starts_with("video");
    if (!any)
        GTEST_SKIP() << "no /dev/video* on this machine";
    auto handle = new_camera_handle(0);
    sync_camera(*handle, true, 0);
    ASSERT_TRUE(eventually([&] { return !std::holds_alternative<CameraStarting>(camera_status(*handle)); }));
    auto status = camera_status(*handle);
    // A video node need not offer capture; some carry only metadata or output.
    if (std::holds_alternative<CameraNotFound>(status))
        GTEST_SKIP() << "no video-capture node";
    // A camera that is there but can't be set up fails the test here instead of skipping it.
    ASSERT_TRUE(std::holds_alternative<CameraActive>(status));
    std::optional<FrameSlot> frame;
    ASSERT_TRUE(eventually([&] { return (frame = camera_latest_frame(*handle, 0)).has_value(); }));
    EXPECT_EQ(frame->frame->size(), size_t(frame->width) * frame->height * 4);
}

} // namespace
