#pragma once
// A thin RAII layer over XCB: one owned connection, replies and errors freed automatically,
// failed requests turned into "<call> fallo" errors.

#include "base/error.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <xcb/xcb.h>

namespace vl::platform {

struct X11Free {
    void operator()(void* p) const noexcept { std::free(p); }
};
// XCB hands out malloc'ed replies; this frees them.
template <class T>
using X11Reply = std::unique_ptr<T, X11Free>;

// "<call> fallo", caused by the X error code (or the broken connection when there is none).
Error x11_request_error(std::string_view call, const xcb_generic_error_t* error);

// Waits for the reply of `cookie`: x11_reply(conn, xcb_get_geometry_reply, cookie, "xcb_get_geometry").
template <class ReplyFn, class Cookie>
auto x11_reply(xcb_connection_t* conn, ReplyFn fn, Cookie cookie, std::string_view call)
    -> Result<X11Reply<std::remove_pointer_t<decltype(fn(conn, cookie, nullptr))>>>
{
    using T = std::remove_pointer_t<decltype(fn(conn, cookie, nullptr))>;
    xcb_generic_error_t* raw_error = nullptr;
    X11Reply<T> result(fn(conn, cookie, &raw_error));
    X11Reply<xcb_generic_error_t> error(raw_error);
    if (!result)
        return fail(x11_request_error(call, error.get()));
    return result;
}

// Checks a request sent with its *_checked form.
Status x11_check(xcb_connection_t* conn, xcb_void_cookie_t cookie, std::string_view call);

class X11Connection {
public:
    // Connects to `display_name`, or to $DISPLAY when null: "xcb_connect fallo" on failure.
    static Result<X11Connection> open(const char* display_name = nullptr);

    X11Connection(X11Connection&& other) noexcept;
    X11Connection& operator=(X11Connection&& other) noexcept;
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;
    ~X11Connection();

    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    // True once the connection has broken (the server went away or a protocol error).
    bool broken() const { return xcb_connection_has_error(conn_) != 0; }
    // True when the server offers the extension (e.g. &xcb_randr_id).
    bool has_extension(xcb_extension_t* extension) const;

    Result<xcb_atom_t> intern_atom(std::string_view name) const;
    Result<std::string> atom_name(xcb_atom_t atom) const;

    // Reads up to `max_bytes` of a window property (any type when `type` is XCB_ATOM_ANY).
    Result<X11Reply<xcb_get_property_reply_t>> get_property(xcb_window_t window, xcb_atom_t property,
                                                         xcb_atom_t type, uint32_t max_bytes) const;

private:
    X11Connection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

} // namespace vl::platform
