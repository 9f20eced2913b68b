// Display and window capture on X11 through XCB.
//
// Sections: shared-memory images · cursor drawing · the capture source (display or window) ·
// the opener.
//
// A display is the root window cut to the RandR monitor of the inventory's index; a window is
// its XComposite pixmap, named again after every resize. X11 has no new-frame event, so XDamage
// (plus the pointer and cursor-shape changes) decides when there is a new frame. Between frames
// the worker waits on the connection, so a damage or cursor event wakes it at once; the pointer,
// which sends no event, is looked at when a whole wait passed with nothing new.

#include "base/log.hpp"
#include "platform/capture.hpp"
#include "platform/linux/x11.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_monitors.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace vl::platform {

namespace {

auto capture_log() { return logger("vintralume_platform_win::capture"); }

// ---- Shared-memory images ---------------------------------------------------------------------

// One System V segment attached to the X server; the server writes grabbed pixels into it.
class ShmSegment {
public:
    ShmSegment() = default;
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment() { release(); }

    Status allocate(xcb_connection_t* conn, size_t bytes)
    {
        release();
        conn_ = conn;
        int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id == -1)
            return fail_os("shmget", errno);
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            int error = errno;
            shmctl(id, IPC_RMID, nullptr);
            return fail_os("shmat", error);
        }
        data_ = static_cast<uint8_t*>(address);
        size_ = bytes;
        segment_ = xcb_generate_id(conn);
        auto attached = x11_check(conn, xcb_shm_attach_checked(conn, segment_, uint32_t(id), 0), "xcb_shm_attach");
        // Marked for removal at once: it goes away with the last detach, even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached) {
            segment_ = 0;
            release();
            return fail(std::move(attached.error()));
        }
        return {};
    }

    void release()
    {
        if (segment_ && conn_)
            xcb_shm_detach(conn_, segment_);
        if (data_)
            shmdt(data_);
        segment_ = 0;
        data_ = nullptr;
        size_ = 0;
    }

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    xcb_shm_seg_t id() const { return segment_; }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Bytes per row of a ZPixmap image of `depth`, or 0 when it is not 4 bytes a pixel.
size_t zpixmap_pitch(const xcb_setup_t* setup, uint8_t depth, uint32_t width)
{
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth != depth)
            continue;
        if (it.data->bits_per_pixel != 32)
            return 0;
        size_t pad_bits = it.data->scanline_pad;
        size_t row_bits = size_t(width) * 32;
        return (row_bits + pad_bits - 1) / pad_bits * pad_bits / 8;
    }
    return 0;
}

// ---- Cursor drawing -----------------------------------------------------------------------------

// Blends the XFixes cursor (premultiplied ARGB) over a B, G, R, X image whose top-left pixel is
// at (origin_x, origin_y) on the root window.
void draw_cursor(const xcb_xfixes_get_cursor_image_reply_t* cursor, const uint32_t* argb, uint8_t* pixels,
                 uint32_t width, uint32_t height, size_t pitch, int32_t origin_x, int32_t origin_y)
{
    int32_t left = int32_t(cursor->x) - cursor->xhot - origin_x;
    int32_t top = int32_t(cursor->y) - cursor->yhot - origin_y;
    for (int32_t cy = 0; cy < cursor->height; ++cy) {
        int32_t y = top + cy;
        if (y < 0 || y >= int32_t(height))
            continue;
        for (int32_t cx = 0; cx < cursor->width; ++cx) {
            int32_t x = left + cx;
            if (x < 0 || x >= int32_t(width))
                continue;
            uint32_t source = argb[size_t(cy) * cursor->width + cx];
            uint32_t alpha = source >> 24;
            if (alpha == 0)
                continue;
            uint8_t* dst = pixels + size_t(y) * pitch + size_t(x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                uint32_t s = (source >> (8 * channel)) & 0xffu;
                uint32_t value = s + (dst[channel] * (255 - alpha) + 127) / 255;
                dst[channel] = uint8_t(std::min<uint32_t>(value, 255));
            }
        }
    }
}

// ---- The capture source -------------------------------------------------------------------------

class X11CaptureSource final : public CaptureSource {
public:
    X11CaptureSource(X11Connection conn, std::string name, X11CaptureOptions options)
        : conn_(std::move(conn)), name_(std::move(name)), options_(options)
    {
    }
    ~X11CaptureSource() override
    {
        xcb_connection_t* c = conn_.get();
        shm_.release();
        if (pixmap_)
            xcb_free_pixmap(c, pixmap_);
        if (damage_ && !window_gone_)
            xcb_damage_destroy(c, damage_);
        if (redirected_ && !window_gone_)
            xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c);
    }

    Status open_display(const MonitorInfo& monitor)
    {
        xcb_screen_t* screen = conn_.screen();
        // The monitor clipped to the root window, so the request never leaves the screen.
        int32_t x0 = std::clamp<int32_t>(monitor.x, 0, screen->width_in_pixels);
        int32_t y0 = std::clamp<int32_t>(monitor.y, 0, screen->height_in_pixels);
        int32_t x1 = std::clamp<int32_t>(monitor.x + int32_t(monitor.width), 0, screen->width_in_pixels);
        int32_t y1 = std::clamp<int32_t>(monitor.y + int32_t(monitor.height), 0, screen->height_in_pixels);
        area_x_ = x0;
        area_y_ = y0;
        size_ = {uint32_t(x1 - x0), uint32_t(y1 - y0)};
        drawable_ = conn_.root();
        depth_ = screen->root_depth;
        set_up_extensions(conn_.root());
        return {};
    }

    Status open_window(xcb_window_t window)
    {
        xcb_connection_t* c = conn_.get();
        window_ = window;
        auto geometry = VL_TRY_CONTEXT(x11_reply(c, xcb_get_geometry_reply, xcb_get_geometry(c, window), "xcb_get_geometry"),
                                       "CreateForWindow fallo (la ventana pudo cerrarse)");
        size_ = {geometry->width, geometry->height};
        depth_ = geometry->depth;
        // Resizes, maps, unmaps and the window's end arrive as events on this connection.
        uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        VL_TRY_CONTEXT(x11_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask),
                                  "xcb_change_window_attributes"),
                       "CreateForWindow fallo (la ventana pudo cerrarse)");
        if (conn_.has_extension(&xcb_composite_id)) {
            auto version = x11_reply(c, xcb_composite_query_version_reply, xcb_composite_query_version(c, 0, 4),
                                      "xcb_composite_query_version");
            if (version) {
                // A compositing manager may hold the window already; naming its pixmap still works.
                redirected_ = bool(x11_check(
                    c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                    "xcb_composite_redirect_window"));
                composite_ = true;
            }
        }
        if (!composite_)
            drawable_ = window; // without Composite only the visible part of the window is read
        set_up_extensions(window);
        name_pixmap();
        return {};
    }

    const std::string& name() const override { return name_; }
    ContentSize size() const override { return size_; }
    void refresh() override { dirty_ = true; }

    bool wait(std::chrono::nanoseconds timeout, const Clock& clock) override
    {
        clock_ = &clock;
        auto start = clock.now();
        bool woken = wait_for_events(timeout, clock);
        if (woken && dirty_ && damage_)
            let_drawing_pause(start + timeout, clock);
        // Events that make no frame (a window being dragged) must not put the pointer off.
        pointer_due_ = !woken || clock.now() - pointer_seen_ >= timeout;
        return woken;
    }

    GrabResult grab() override
    {
        GrabResult result;
        xcb_connection_t* c = conn_.get();
        if (conn_.broken())
            return result; // the server went away: the last frame stays
        drain_events();
        if (window_ && (window_gone_ || !drawable_))
            return result; // closed or unmapped: no frame
        // A round trip only after a whole idle wait with nothing else to show.
        if (!dirty_ && pointer_due_)
            check_pointer();
        pointer_due_ = false;
        if (!dirty_)
            return result;
        dirty_ = false;
        if (damage_)
            xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);

        result.content_size = size_;
        if (size_.width == 0 || size_.height == 0) {
            result.kind = GrabResult::Kind::Skipped;
            return result;
        }
        size_t pitch = zpixmap_pitch(xcb_get_setup(c), depth_, size_.width);
        if (pitch == 0) {
            result.kind = GrabResult::Kind::Skipped; // not 4 bytes a pixel
            return result;
        }
        uint8_t* pixels = read_pixels(pitch);
        if (!pixels) {
            dirty_ = true; // read again next pass, or the slot would keep a stale picture
            result.kind = GrabResult::Kind::Failed;
            return result;
        }
        overlay_cursor(pixels, pitch);
        result.kind = GrabResult::Kind::Frame;
        result.image = {pixels, size_.width, size_.height, pitch};
        return result;
    }

private:
    void set_up_extensions(xcb_window_t watched)
    {
        xcb_connection_t* c = conn_.get();
        if (conn_.has_extension(&xcb_damage_id) &&
            x11_reply(c, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1), "xcb_damage_query_version")) {
            damage_ = xcb_generate_id(c);
            if (x11_check(c, xcb_damage_create_checked(c, damage_, watched, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                           "xcb_damage_create")) {
                damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
            } else {
                damage_ = 0; // every grab then counts as a new frame
            }
        }
        if (conn_.has_extension(&xcb_xfixes_id) &&
            x11_reply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 4, 0), "xcb_xfixes_query_version")) {
            xfixes_ = true;
            xcb_xfixes_select_cursor_input(c, conn_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
            cursor_event_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        }
        if (options_.shared_memory && conn_.has_extension(&xcb_shm_id) &&
            x11_reply(c, xcb_shm_query_version_reply, xcb_shm_query_version(c), "xcb_shm_query_version"))
            use_shm_ = true;
        xcb_flush(c);
    }

    // Names the window's off-screen pixmap; an unmapped window has none (no frame until mapped).
    void name_pixmap()
    {
        if (!composite_)
            return;
        xcb_connection_t* c = conn_.get();
        if (pixmap_)
            xcb_free_pixmap(c, pixmap_);
        pixmap_ = xcb_generate_id(c);
        if (!x11_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap_),
                        "xcb_composite_name_window_pixmap")) {
            pixmap_ = 0;
            drawable_ = 0;
            return;
        }
        drawable_ = pixmap_;
        dirty_ = true;
    }

    // A client draws a picture in many requests and the first one wakes the wait: a grab then
    // would show it half drawn, and the rest would make another frame. So the grab waits until
    // a short spell passes with no more drawing, but never past `deadline`.
    void let_drawing_pause(std::chrono::steady_clock::time_point deadline, const Clock& clock)
    {
        constexpr std::chrono::nanoseconds quiet_spell = std::chrono::milliseconds(1);
        for (;;) {
            auto left = deadline - clock.now();
            if (left <= std::chrono::nanoseconds::zero())
                return;
            // The next drawing sends a new damage event once this one is taken away.
            xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, XCB_NONE);
            if (!wait_for_events(std::min<std::chrono::nanoseconds>(left, quiet_spell), clock))
                return;
        }
    }

    bool wait_for_events(std::chrono::nanoseconds timeout, const Clock& clock)
    {
        xcb_connection_t* c = conn_.get();
        if (conn_.broken())
            return CaptureSource::wait(timeout, clock); // a dead socket would wake poll at once
        xcb_flush(c);
        // Events read while a reply was awaited sit in XCB's queue, out of poll's sight.
        bool queued = false;
        while (X11Reply<xcb_generic_event_t> event {xcb_poll_for_queued_event(c)}) {
            handle_event(event.get());
            queued = true;
        }
        if (queued)
            return true;
        pollfd socket {xcb_get_file_descriptor(c), POLLIN, 0};
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        timespec limit {time_t(seconds.count()), long((timeout - seconds).count())};
        return ppoll(&socket, 1, &limit, nullptr) > 0;
    }

    void drain_events()
    {
        xcb_connection_t* c = conn_.get();
        while (X11Reply<xcb_generic_event_t> event {xcb_poll_for_event(c)})
            handle_event(event.get());
        if (rename_ && !window_gone_)
            name_pixmap();
        if (!composite_ && window_ && !window_gone_)
            dirty_ = dirty_ || rename_;
        rename_ = false;
    }

    void handle_event(xcb_generic_event_t* event)
    {
        uint8_t type = event->response_type & 0x7f;
        if (damage_ && type == damage_event_) {
            dirty_ = true;
        } else if (xfixes_ && type == cursor_event_) {
            dirty_ = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window == window_ && (configure->width != size_.width || configure->height != size_.height)) {
                size_ = {configure->width, configure->height};
                rename_ = true;
            }
        } else if (type == XCB_MAP_NOTIFY) {
            rename_ = rename_ || reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window_;
        } else if (type == XCB_UNMAP_NOTIFY) {
            if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window_ && composite_) {
                drawable_ = 0;
                rename_ = false;
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_)
                window_gone_ = true;
        }
    }

    // A moved pointer is a new frame too: the cursor is part of the picture.
    void check_pointer()
    {
        if (!xfixes_)
            return;
        xcb_connection_t* c = conn_.get();
        auto pointer = x11_reply(c, xcb_query_pointer_reply, xcb_query_pointer(c, conn_.root()), "xcb_query_pointer");
        if (!pointer)
            return;
        if (!pointer_at((*pointer)->root_x, (*pointer)->root_y))
            dirty_ = true;
    }

    // Records where the pointer was seen; false when it has moved since.
    bool pointer_at(int32_t x, int32_t y)
    {
        pointer_seen_ = clock_->now();
        bool same = x == pointer_x_ && y == pointer_y_;
        pointer_x_ = x;
        pointer_y_ = y;
        return same;
    }

    uint8_t* read_pixels(size_t pitch)
    {
        xcb_connection_t* c = conn_.get();
        size_t bytes = pitch * size_.height;
        if (use_shm_ && shm_.size() < bytes) {
            if (auto made = shm_.allocate(c, bytes); !made) {
                // Shared memory fails on a remote server, for one: plain GetImage still works.
                capture_log()->warn("captura sin memoria compartida: {}", made.error().chain());
                use_shm_ = false;
            }
        }
        if (use_shm_) {
            auto image = x11_reply(c, xcb_shm_get_image_reply,
                                    xcb_shm_get_image(c, drawable_, int16_t(area_x_), int16_t(area_y_),
                                                      uint16_t(size_.width), uint16_t(size_.height), ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.id(), 0),
                                    "xcb_shm_get_image");
            if (!image || (*image)->depth != depth_)
                return nullptr;
            return shm_.data();
        }
        auto image = x11_reply(c, xcb_get_image_reply,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, int16_t(area_x_),
                                              int16_t(area_y_), uint16_t(size_.width), uint16_t(size_.height), ~0u),
                                "xcb_get_image");
        if (!image || (*image)->depth != depth_ || size_t(xcb_get_image_data_length(image->get())) < bytes)
            return nullptr;
        plain_ = std::move(*image);
        return xcb_get_image_data(plain_.get());
    }

    void overlay_cursor(uint8_t* pixels, size_t pitch)
    {
        if (!xfixes_)
            return;
        xcb_connection_t* c = conn_.get();
        int32_t origin_x = area_x_, origin_y = area_y_;
        if (window_) {
            auto at = x11_reply(c, xcb_translate_coordinates_reply,
                                 xcb_translate_coordinates(c, window_, conn_.root(), 0, 0), "xcb_translate_coordinates");
            if (!at)
                return;
            origin_x = (*at)->dst_x;
            origin_y = (*at)->dst_y;
        }
        auto cursor = x11_reply(c, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c),
                                 "xcb_xfixes_get_cursor_image");
        if (!cursor || size_t(xcb_xfixes_get_cursor_image_cursor_image_length(cursor->get())) <
                           size_t((*cursor)->width) * (*cursor)->height)
            return;
        // The frame shows the pointer where it is now: no reason for another frame.
        pointer_at((*cursor)->x, (*cursor)->y);
        draw_cursor(cursor->get(), xcb_xfixes_get_cursor_image_cursor_image(cursor->get()), pixels, size_.width,
                    size_.height, pitch, origin_x, origin_y);
    }

    X11Connection conn_;
    std::string name_;
    X11CaptureOptions options_;
    ContentSize size_;
    int32_t area_x_ = 0, area_y_ = 0;
    uint8_t depth_ = 24;
    xcb_drawable_t drawable_ = 0;

    xcb_window_t window_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    bool composite_ = false;
    bool redirected_ = false;
    bool window_gone_ = false;

    xcb_damage_damage_t damage_ = 0;
    uint8_t damage_event_ = 0;
    bool xfixes_ = false;
    uint8_t cursor_event_ = 0;
    int32_t pointer_x_ = -1, pointer_y_ = -1;
    std::chrono::steady_clock::time_point pointer_seen_ {};
    // The clock of the last wait, so the pointer's time is read on the clock it is compared on.
    const Clock* clock_ = &SystemClock::instance();
    bool pointer_due_ = false;
    bool dirty_ = true;
    bool rename_ = false;

    bool use_shm_ = false;
    ShmSegment shm_;
    X11Reply<xcb_get_image_reply_t> plain_;
};

// The device name inside a monitor label "Monitor {n} ({device})".
std::string device_name(const MonitorInfo& monitor)
{
    std::string prefix = fmt::format("Monitor {} (", monitor.index + 1);
    const std::string& label = monitor.label;
    if (label.starts_with(prefix) && label.ends_with(")"))
        return label.substr(prefix.size(), label.size() - prefix.size() - 1);
    return label;
}

} // namespace

// ---- The opener ---------------------------------------------------------------------------------

Result<std::unique_ptr<CaptureSource>> open_capture_source(const CaptureTarget& target)
{
    return open_x11_capture_source(target, {});
}

Result<std::unique_ptr<CaptureSource>> open_x11_capture_source(const CaptureTarget& target, X11CaptureOptions options)
{
    auto conn = VL_TRY(X11Connection::open());
    if (const auto* display = std::get_if<DisplayTarget>(&target)) {
        auto monitors = VL_TRY(list_x11_monitors(conn));
        if (monitors.empty())
            return fail("No se encontraron monitores activos en Windows");
        const MonitorInfo& monitor = display->index < monitors.size() ? monitors[display->index] : monitors.front();
        auto source = std::make_unique<X11CaptureSource>(std::move(conn), device_name(monitor), options);
        VL_TRY(source->open_display(monitor));
        return std::unique_ptr<CaptureSource>(std::move(source));
    }
    const auto& window = std::get<WindowTarget>(target);
    if (window.hwnd <= 0 || window.hwnd > intptr_t(UINT32_MAX))
        return fail(Error::library("xcb_get_geometry", "identificador de ventana no valido", long(window.hwnd))
                        .context("CreateForWindow fallo (la ventana pudo cerrarse)"));
    auto source = std::make_unique<X11CaptureSource>(std::move(conn), window.title, options);
    VL_TRY(source->open_window(xcb_window_t(window.hwnd)));
    return std::unique_ptr<CaptureSource>(std::move(source));
}

} // namespace vl::platform
