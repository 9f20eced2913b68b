/*
 * Owns one XCB connection and turns the outcome of its requests into results or errors. Opening
 * connects and finds the default screen; the queries then send a request on that connection and
 * wait for its reply through x11_reply. Moving hands the connection over and leaves the source
 * empty, so it is disconnected once.
 */
#include "platform/linux/x11.hpp"

#include <fmt/format.h>
#include <utility>

namespace vl::platform {

Error x11_request_error(std::string_view call, const xcb_generic_error_t* error)
{
    if (!error)
        return Error::library(call, "conexión X11 interrumpida", 0);
    // The requests of an extension share one major code, so the minor code is needed to tell which
    // of them failed.
    return Error::library(call,
                          fmt::format("error X11 (petición {}.{})", error->major_code, error->minor_code),
                          error->error_code);
}

Status x11_check(xcb_connection_t* conn, xcb_void_cookie_t cookie, std::string_view call)
{
    // A null result means either success or a lost connection, hence the second test below.
    X11Reply<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
    if (error)
        return fail(x11_request_error(call, error.get()));
    if (xcb_connection_has_error(conn))
        return fail(x11_request_error(call, nullptr));
    return {};
}

Result<X11Connection> X11Connection::open(const char* display_name)
{
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(display_name, &screen_number);
    // xcb_connect reports failure through a connection object in an error state, not through null,
    // and that object still has to be disconnected.
    if (int code = xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        const char* shown = display_name ? display_name : std::getenv("DISPLAY");
        return fail(Error::library("xcb_connect",
                                   fmt::format("no se pudo abrir la pantalla X11 \"{}\"", shown ? shown : ""),
                                   code));
    }
    // Screens can be reached only by stepping: screen_number 1 takes one step, and a number past
    // the last screen leaves rem at 0.
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i)
        xcb_screen_next(&roots);
    if (roots.rem == 0 || !roots.data) {
        xcb_disconnect(conn);
        return fail(Error::library("xcb_connect", "la pantalla X11 no tiene esa pantalla lógica", screen_number));
    }
    // The screen points into setup data owned by the connection, so it is valid only as long as
    // the connection lives.
    return X11Connection(conn, roots.data);
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), screen_(std::exchange(other.screen_, nullptr))
{
}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept
{
    if (this != &other) {
        if (conn_)
            xcb_disconnect(conn_);
        conn_ = std::exchange(other.conn_, nullptr);
        screen_ = std::exchange(other.screen_, nullptr);
    }
    return *this;
}

X11Connection::~X11Connection()
{
    if (conn_)
        xcb_disconnect(conn_);
}

bool X11Connection::has_extension(xcb_extension_t* extension) const
{
    // This reply belongs to XCB's own cache and must not be freed, so it is not wrapped in
    // X11Reply.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension);
    return data && data->present;
}

Result<xcb_atom_t> X11Connection::intern_atom(std::string_view name) const
{
    // The 0 lets the server create a missing atom, so an unknown name is not an error.
    auto cookie = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data());
    auto answer = VL_TRY(x11_reply(conn_, xcb_intern_atom_reply, cookie, "xcb_intern_atom"));
    return answer->atom;
}

Result<std::string> X11Connection::atom_name(xcb_atom_t atom) const
{
    auto answer = VL_TRY(x11_reply(conn_, xcb_get_atom_name_reply, xcb_get_atom_name(conn_, atom), "xcb_get_atom_name"));
    // The name has no terminating null, so its length is passed along.
    return std::string(xcb_get_atom_name_name(answer.get()),
                       static_cast<size_t>(xcb_get_atom_name_name_length(answer.get())));
}

Result<X11Reply<xcb_get_property_reply_t>> X11Connection::get_property(xcb_window_t window, xcb_atom_t property,
                                                                 xcb_atom_t type, uint32_t max_bytes) const
{
    // The length is counted in 32-bit units.
    auto cookie = xcb_get_property(conn_, 0, window, property, type, 0, (max_bytes + 3) / 4);
    // Rounding up can let a little more than max_bytes through: 10 bytes become 3 units, or 12
    // bytes.
    return x11_reply(conn_, xcb_get_property_reply, cookie, "xcb_get_property");
}

} // namespace vl::platform
