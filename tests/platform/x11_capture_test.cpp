// Display and window capture against a private Xvfb, compared pixel by pixel.
#include "platform/capture.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_monitors.hpp"
#include "platform/x_server.hpp"

#include <cstdlib>
#include <cstring>
#include "support/eventually.hpp"
#include "support/peers.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace vl::platform;
using namespace std::chrono_literals;

using vl::test::eventually;

// All three channels differ, so a swapped channel shows on the plain background too: rgb_of turns
// this into {0x20, 0x30, 0x40}.
constexpr uint32_t background = 0x203040; // 0xRRGGBB on the 24-bit TrueColor screen

// The test pattern at window pixel (x, y): R = x, G = y, B alternating with x ^ y, so that any
// averaging, swapped channel or shifted row shows.
uint32_t pattern(uint32_t x, uint32_t y)
{
    // The lowest bit of x ^ y makes a checkerboard: (3, 4) gives 7, which is odd, so blue is 0xF0,
    // while (3, 5) gives 6 and 0x10. The mean of two neighbours would be 0x80, a value the pattern
    // does not have.
    uint32_t blue = ((x ^ y) & 1) ? 0xF0 : 0x10;
    // Red and green wrap after 255, so column 300 has red 44.
    return ((x & 0xff) << 16) | ((y & 0xff) << 8) | blue;
}

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
// The narrowing casts keep the low eight bits, so no mask is needed: 0x203040 >> 8 is 0x2030, and
// its low byte 0x30 is the green.
Rgb rgb_of(uint32_t pixel) { return {uint8_t(pixel >> 16), uint8_t(pixel >> 8), uint8_t(pixel)}; }

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        VL_REQUIRE_PEER(!server_.display().empty(), "Xvfb (it did not start)");
        // The capture targets carry no display name, so the environment is what leads the capture
        // code to this private server. It has to be set before a test starts a capture.
        setenv("DISPLAY", server_.display().c_str(), 1);
        auto opened = X11Connection::open(server_.display().c_str());
        ASSERT_TRUE(opened) << opened.error().chain();
        // The connection sits in an optional because the display name is known only once the
        // server is up.
        conn_.emplace(std::move(*opened));
        // The pointer out of the way, over the bottom-right corner.
        xcb_warp_pointer(c(), XCB_NONE, conn_->root(), 0, 0, 0, 0, 1900, 1060);
        sync();
    }

    xcb_connection_t* c() { return conn_->get(); }
    // The server handles one client's requests in order, so once this reply is here, everything
    // sent before it has been carried out. The focus itself is of no interest. Without this round
    // trip, requests could still wait in xcb's output buffer while a test already looks for their
    // effect.
    void sync() { free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

    // New windows go on top of their siblings, so a test makes its background window first and
    // whatever must cover it afterwards.
    xcb_window_t make_window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t colour, bool map = true)
    {
        xcb_window_t window = xcb_generate_id(c());
        // The values must stand in the order of the mask bits, lowest first: the background pixel,
        // then override-redirect.
        uint32_t values[] = {colour, 1};
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, conn_->root(), x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (map)
            xcb_map_window(c(), window);
        sync();
        return window;
    }

    // Writes the pattern into the window in strips that fit one request.
    void paint_pattern(xcb_window_t window, uint16_t w, uint16_t h)
    {
        xcb_gcontext_t gc = xcb_generate_id(c());
        xcb_create_gc(c(), gc, window, 0, nullptr);
        // At 400 pixels wide, a strip of 32 rows takes 51200 bytes, well under the core protocol's
        // limit of 262140 bytes for a request. A height of 300 gives nine full strips and a last
        // one of 12 rows.
        for (uint16_t top = 0; top < h; top += 32) {
            uint16_t rows = std::min<uint16_t>(32, h - top);
            std::vector<uint8_t> strip(size_t(w) * rows * 4);
            for (uint16_t y = 0; y < rows; ++y)
                for (uint16_t x = 0; x < w; ++x) {
                    // The row counts from the top of the window, not of the strip, so the pattern
                    // runs on across strip borders.
                    uint32_t p = pattern(x, top + y);
                    std::memcpy(&strip[(size_t(y) * w + x) * 4], &p, 4);
                }
            xcb_put_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, rows, 0, int16_t(top), 0, 24,
                          uint32_t(strip.size()), strip.data());
        }
        xcb_free_gc(c(), gc);
        sync();
    }

    void fill(xcb_window_t window, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t colour)
    {
        xcb_gcontext_t gc = xcb_generate_id(c());
        xcb_create_gc(c(), gc, window, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t rect {x, y, w, h};
        xcb_poly_fill_rectangle(c(), window, gc, 1, &rect);
        xcb_free_gc(c(), gc);
        sync();
    }

    // Passing 0 takes the first frame there is; passing a frame's counter waits for a later one.
    // The result is empty when the time-out of `eventually` passes, so callers assert on it before
    // using it.
    std::optional<CaptureFrameSlot> wait_frame(const CaptureHandle& handle, uint64_t last_seen)
    {
        std::optional<CaptureFrameSlot> frame;
        eventually([&] { return (frame = capture_latest_frame(handle, last_seen)).has_value(); });
        return frame;
    }

    // Declared before conn_, and so destroyed after it: the connection closes while its server
    // still runs.
    vl::test::PrivateXServer server_;
    std::optional<X11Connection> conn_;
};

Rgb at(const CaptureFrameSlot& frame, uint32_t x, uint32_t y)
{
    // Published frames are RGBA with no padding between rows, so the stride is width * 4. The
    // alpha check applies to every pixel read through here.
    const uint8_t* p = frame.frame->data() + (size_t(y) * frame.width + x) * 4;
    EXPECT_EQ(p[3], 255);
    return {p[0], p[1], p[2]};
}

// Counts the pixels of `frame` that differ from `expected(source x, source y)`, outside the
// pointer's corner; `step` is 2 for a halved frame, `left` the frame's x on the screen.
template <class Expected>
size_t mismatches(const CaptureFrameSlot& frame, uint32_t step, Expected expected, uint32_t left = 0)
{
    size_t wrong = 0;
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t x = 0; x < frame.width; ++x) {
            // A halved frame must hold every second source pixel unchanged, not a mean: frame
            // pixel (51, 100) is compared with source pixel (102, 200).
            uint32_t sx = x * step, sy = y * step;
            // Adding `left` turns a monitor's own x into a screen x: with `left` at 960, the
            // skipped corner starts at frame column 890. There is no such offset for y, so the
            // captured area has to start at the top of the screen.
            if (left + sx >= 1850 && sy >= 1000)
                continue; // where the cursor is drawn
            if (at(frame, x, y) != rgb_of(expected(sx, sy)))
                ++wrong;
        }
    return wrong;
}

TEST_F(X11Capture, DisplayAtReducedThenFullQualityPixelByPixel)
{
    make_window(0, 0, 1920, 1080, background);
    // With the window at an odd x and an even y, the halved frame samples odd pattern columns and
    // even pattern rows. Each sampled pattern pixel then has blue 0xF0, so blending with its
    // neighbours would show at once.
    xcb_window_t window = make_window(101, 200, 400, 300, background);
    paint_pattern(window, 400, 300);
    auto screen = [](uint32_t x, uint32_t y) {
        if (x >= 101 && x < 501 && y >= 200 && y < 500)
            return pattern(x - 101, y - 200);
        return background;
    };

    // MIT-SHM and plain GetImage give the same pictures.
    for (bool shared_memory : {true, false}) {
        SCOPED_TRACE(shared_memory ? "MIT-SHM" : "GetImage");
        // The second argument supplies the function that opens the source, which lets the test
        // choose the transfer method.
        auto handle = start_capture(DisplayTarget {0}, [shared_memory](const CaptureTarget& target) {
            return open_x11_capture_source(target, {shared_memory});
        });
        auto half = wait_frame(*handle, 0);
        ASSERT_TRUE(half) << "status " << capture_status(*handle).index();
        EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureActive {"screen", 1920, 1080}}));
        ASSERT_EQ(std::tuple(half->width, half->height, half->source_width, half->source_height),
                  std::tuple(960u, 540u, 1920u, 1080u));
        EXPECT_EQ(mismatches(*half, 2, screen), 0u);

        // Nothing is drawn here, so the switch alone has to bring a new frame. Waiting past the
        // halved frame's counter keeps that frame from being taken for the full one.
        handle->set_full_quality(true);
        auto full = wait_frame(*handle, half->frame_counter);
        ASSERT_TRUE(full);
        ASSERT_EQ(std::tuple(full->width, full->height), std::tuple(1920u, 1080u));
        EXPECT_EQ(mismatches(*full, 1, screen), 0u);

        // The cursor is drawn where the pointer is.
        size_t cursor_pixels = 0;
        // This square around the pointer at (1900, 1060) lies inside the corner that `mismatches`
        // skips, so the cursor is checked here instead.
        for (uint32_t y = 1040; y < 1080; ++y)
            for (uint32_t x = 1880; x < 1920; ++x)
                cursor_pixels += at(*full, x, y) != rgb_of(background);
        EXPECT_GT(cursor_pixels, 0u);
    }
}

TEST_F(X11Capture, StillScreenGivesNoNewFrameUntilSomethingChanges)
{
    xcb_window_t window = make_window(0, 0, 1920, 1080, background);
    auto handle = start_capture(DisplayTarget {0});
    auto first = wait_frame(*handle, 0);
    ASSERT_TRUE(first);
    // Time enough for a capture that publishes without a change to give itself away.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(capture_latest_frame(*handle, first->frame_counter)) << "a still screen made frames";

    fill(window, 300, 300, 20, 20, 0xFF0000);
    auto changed = wait_frame(*handle, first->frame_counter);
    ASSERT_TRUE(changed);
    // The filled square covers source pixels 300 to 319, so 150 to 159 in the halved frame; (155,
    // 155) is source pixel (310, 310), inside it.
    EXPECT_EQ(at(*changed, 155, 155), (Rgb {255, 0, 0}));
}

// The source's wait ends when the screen is drawn on, and the grab after it has the drawing;
// with nothing drawn the wait runs out.
TEST_F(X11Capture, WaitEndsWhenTheScreenIsDrawnOn)
{
    xcb_window_t window = make_window(0, 0, 1920, 1080, background);
    auto opened = open_x11_capture_source(DisplayTarget {0}, {});
    ASSERT_TRUE(opened) << opened.error().chain();
    CaptureSource& source = **opened;
    // The first grab gives a picture though nothing was drawn since opening; the second has
    // nothing new to report.
    ASSERT_EQ(source.grab().kind, GrabResult::Kind::Frame);
    EXPECT_EQ(source.grab().kind, GrabResult::Kind::NoFrame);
    EXPECT_FALSE(source.wait(20ms, vl::SystemClock::instance())) << "woken on a still screen";

    // The 60 s are far longer than the drawing needs, so a true result means that the drawing
    // ended the wait. The future's destructor joins the thread, so `source` outlives its use
    // there.
    auto woken = std::async(std::launch::async, [&] { return source.wait(60s, vl::SystemClock::instance()); });
    std::this_thread::sleep_for(50ms); // most likely inside the wait by now; either order must work
    fill(window, 300, 300, 20, 20, 0xFF0000);
    ASSERT_TRUE(woken.get()) << "the drawing did not end the wait";
    GrabResult grab = source.grab();
    ASSERT_EQ(grab.kind, GrabResult::Kind::Frame);
    // The grabbed image is still in BGRA order and may have padded rows, hence row_pitch and the
    // reversed channel indexes below.
    const uint8_t* pixel = grab.image.pixels + 310 * grab.image.row_pitch + 310 * 4;
    EXPECT_EQ(Rgb(pixel[2], pixel[1], pixel[0]), (Rgb {255, 0, 0}));
}

// A moved pointer sends no event, yet the cursor is part of the picture: a new frame shows it.
TEST_F(X11Capture, MovedPointerGivesANewFrame)
{
    make_window(0, 0, 1920, 1080, background);
    auto handle = start_capture(DisplayTarget {0});
    auto first = wait_frame(*handle, 0);
    ASSERT_TRUE(first);
    // In the halved frame this square stands for source pixels 600 to 639, where the pointer is
    // about to go.
    auto cursor_pixels = [](const CaptureFrameSlot& frame) {
        size_t count = 0;
        for (uint32_t y = 300; y < 320; ++y)
            for (uint32_t x = 300; x < 320; ++x)
                count += at(frame, x, y) != rgb_of(background);
        return count;
    };
    EXPECT_EQ(cursor_pixels(*first), 0u);

    xcb_warp_pointer(c(), XCB_NONE, conn_->root(), 0, 0, 0, 0, 602, 602); // (301, 301) in the halved frame
    sync();
    auto moved = wait_frame(*handle, first->frame_counter);
    ASSERT_TRUE(moved);
    EXPECT_GT(cursor_pixels(*moved), 0u);
}

TEST_F(X11Capture, DisplayIndexPicksTheMonitorAndPastTheEndTheFirst)
{
    make_window(0, 0, 960, 1080, 0x112233);
    make_window(960, 0, 960, 1080, 0x445566);
    // Only the first monitor claims the output, which replaces the server's own monitor; the
    // second is added without one.
    for (auto [name, x] : {std::pair {"IZQ", 0}, std::pair {"DER", 960}})
        ASSERT_TRUE(vl::test::set_monitor(*conn_, name, int16_t(x), 0, 960, 1080, x == 0));

    struct Case {
        size_t index;
        std::string name;
        uint32_t colour;
        uint32_t left;
    };
    // With two monitors, index 1 is the second, and index 5 is past the end and falls back to the
    // first.
    for (const Case& c : {Case {1, "DER", 0x445566, 960}, Case {5, "IZQ", 0x112233, 0}}) {
        SCOPED_TRACE(c.index);
        auto handle = start_capture(DisplayTarget {c.index});
        auto frame = wait_frame(*handle, 0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureActive {c.name, 960, 1080}}));
        EXPECT_EQ(std::tuple(frame->width, frame->height), std::tuple(960u, 1080u)); // below 1600: not halved
        EXPECT_EQ(mismatches(*frame, 1, [&](uint32_t, uint32_t) { return c.colour; }, c.left), 0u);
    }
}

TEST_F(X11Capture, WindowCaptureFollowsResizeAndSurvivesDestroy)
{
    xcb_window_t window = make_window(50, 60, 400, 300, background);
    paint_pattern(window, 400, 300);
    // The window id travels as an intptr_t. Frame coordinates count from the window's own corner,
    // so the pattern is expected at (0, 0) although the window stands at (50, 60).
    auto handle = start_capture(WindowTarget {"Ventana de prueba", intptr_t(window)});
    auto frame = wait_frame(*handle, 0);
    ASSERT_TRUE(frame) << "status " << capture_status(*handle).index();
    EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureActive {"Ventana de prueba", 400, 300}}));
    ASSERT_EQ(std::tuple(frame->width, frame->height), std::tuple(400u, 300u));
    EXPECT_EQ(mismatches(*frame, 1, pattern), 0u);

    uint32_t size[] = {640, 480};
    xcb_configure_window(c(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    sync();
    ASSERT_TRUE(eventually([&] {
        return capture_status(*handle) == CaptureStatus {CaptureActive {"Ventana de prueba", 640, 480}};
    }));
    std::optional<CaptureFrameSlot> resized;
    ASSERT_TRUE(eventually([&] {
        // Asking with 0 returns the latest frame whatever its counter, so the loop may see
        // 400-pixel frames before the 640-pixel one.
        resized = capture_latest_frame(*handle, 0);
        return resized && resized->width == 640;
    }));
    EXPECT_EQ(resized->height, 480u);
    EXPECT_EQ(at(*resized, 600, 450), rgb_of(background)); // the new area shows the background

    xcb_destroy_window(c(), window);
    sync();
    // Gives the capture time to notice the destroyed window before the checks.
    std::this_thread::sleep_for(50ms);
    // The last frame stays and the status does not turn into an error.
    auto kept = capture_latest_frame(*handle, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width, 640u);
    EXPECT_TRUE(std::holds_alternative<CaptureActive>(capture_status(*handle)));
}

TEST_F(X11Capture, UnmappedWindowIsNoFrameUntilMapped)
{
    xcb_window_t window = make_window(10, 10, 200, 100, 0x00FF00, false);
    auto handle = start_capture(WindowTarget {"Oculta", intptr_t(window)});
    // An unmapped window counts as active: the status is no error, there is just no picture yet.
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<CaptureActive>(capture_status(*handle)); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(capture_latest_frame(*handle, 0));

    xcb_map_window(c(), window);
    sync();
    auto frame = wait_frame(*handle, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(at(*frame, 100, 50), (Rgb {0, 255, 0}));
}

TEST_F(X11Capture, BogusWindowIdIsTheErrorStatus)
{
    // An id that no window has, the null id and a negative number must all end in the same error
    // text.
    for (intptr_t id : {intptr_t(0x3fffff1), intptr_t(0), intptr_t(-5)}) {
        SCOPED_TRACE(id);
        auto handle = start_capture(WindowTarget {"Cerrada", id});
        ASSERT_TRUE(eventually([&] { return std::holds_alternative<CaptureError>(capture_status(*handle)); }));
        EXPECT_EQ(capture_status(*handle), (CaptureStatus {CaptureError {"CreateForWindow fallo (la ventana pudo cerrarse)"}}));
    }
}

TEST(X11CaptureNoServer, ConnectionFailureIsTheStatus)
{
    // No fixture and no server here. The variable stays set for the rest of the process, which is
    // why the fixture sets it anew before each of its tests.
    setenv("DISPLAY", ":9999", 1);
    auto handle = start_capture(DisplayTarget {0});
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<CaptureError>(capture_status(*handle)); }));
    EXPECT_EQ(std::get<CaptureError>(capture_status(*handle)).text, "xcb_connect fallo");
}

} // namespace
