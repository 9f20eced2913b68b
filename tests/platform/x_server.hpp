#pragma once
// A private Xvfb for one test fixture, so tests that change monitors or the window stack do not
// disturb each other or the session's shared display.

#include "platform/linux/x11.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <thread>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

namespace vl::test {

class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& size = "1920x1080x24")
    {
        // -displayfd lets the server pick a free display and write its number to the log.
        const auto log = dir_ / "xvfb.log";
        // -noreset: the server would otherwise reset when its last client leaves, refusing the next
        // connections for a moment.
        server_ = ChildProcess({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", size, "-nolisten", "tcp"},
                               log.string());
        for (int i = 0; i < 200 && display_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::string text = read_file(log);
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    break;
                std::string line = text.substr(start, end - start);
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    display_ = ":" + line;
                    break;
                }
                start = end + 1;
            }
        }
    }

    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    TempDir dir_;
    ChildProcess server_;
    std::string display_;
};

// Defines a monitor like `xrandr --setmonitor`; `claim_output` gives it Xvfb's one output, which
// replaces the monitor the server made for that output. The request is built by hand: libxcb
// 1.15's xcb_randr_set_monitor sends a malformed request.
inline Status set_monitor(const platform::X11Connection& conn, std::string_view name, int16_t x, int16_t y, uint16_t w, uint16_t h,
                   bool claim_output)
{
    xcb_connection_t* c = conn.get();
    // The server only takes 1.5 requests from a client that asked for that version.
    VL_TRY(platform::x11_reply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5), "xcb_randr_query_version"));
    struct {
        xcb_randr_monitor_info_t info;
        xcb_randr_output_t output;
    } body {};
    if (claim_output) {
        auto resources = VL_TRY(platform::x11_reply(c, xcb_randr_get_screen_resources_current_reply,
                                      xcb_randr_get_screen_resources_current(c, conn.root()),
                                      "xcb_randr_get_screen_resources_current"));
        if (xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1)
            return fail("sin salidas");
        body.output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
        body.info.nOutput = 1;
    }
    body.info.name = VL_TRY(conn.intern_atom(name));
    body.info.x = x;
    body.info.y = y;
    body.info.width = w;
    body.info.height = h;
    body.info.width_in_millimeters = static_cast<uint32_t>(w / 4);
    body.info.height_in_millimeters = static_cast<uint32_t>(h / 4);

    struct {
        uint8_t major, minor;
        uint16_t length;
        uint32_t window;
    } head {0, XCB_RANDR_SET_MONITOR, 0, conn.root()};
    iovec parts[4] {};
    parts[2] = {&head, sizeof head};
    parts[3] = {&body, sizeof(xcb_randr_monitor_info_t) + 4u * body.info.nOutput};
    xcb_protocol_request_t request {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
    return platform::x11_check(c, cookie, "xcb_randr_set_monitor");
}

} // namespace vl::test
