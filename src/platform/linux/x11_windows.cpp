/*
 * Builds the window list by questioning the X server about each top-level window. list_windows
 * opens a connection for the call; list_x11_windows interns the atoms, takes the stacking order
 * and walks it from the top down, passing what describe learns to enum_window_proc, which does the
 * filtering. Windows can vanish between requests, so a failed reply leaves a default or unset
 * field instead of ending the walk.
 */
#include "platform/linux/x11_windows.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <xcb/xcb.h>

namespace vl::platform {

namespace {

// ICCCM's WM_STATE value of a minimised window.
constexpr uint32_t iconic_state = 3;
// 65536 bytes, enough for 16384 window ids of four bytes.
constexpr uint32_t max_property_bytes = 1 << 16;

struct Atoms {
    xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
    xcb_atom_t wm_name_utf8 = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t wm_state = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state_hidden = XCB_ATOM_NONE;
    xcb_atom_t window_type = XCB_ATOM_NONE;
    xcb_atom_t window_type_desktop = XCB_ATOM_NONE;
    xcb_atom_t window_type_dock = XCB_ATOM_NONE;
};

// Interns the names one after another, and the first failure is returned in place of the set. The
// table holds pointers into the local struct, so writing through a slot fills the matching field.
Result<Atoms> intern_atoms(const X11Connection& conn)
{
    Atoms atoms;
    const std::pair<xcb_atom_t*, const char*> names[] = {
        {&atoms.client_list_stacking, "_NET_CLIENT_LIST_STACKING"},
        {&atoms.wm_name_utf8, "_NET_WM_NAME"},
        {&atoms.utf8_string, "UTF8_STRING"},
        {&atoms.wm_state, "WM_STATE"},
        {&atoms.net_wm_state, "_NET_WM_STATE"},
        {&atoms.net_wm_state_hidden, "_NET_WM_STATE_HIDDEN"},
        {&atoms.window_type, "_NET_WM_WINDOW_TYPE"},
        {&atoms.window_type_desktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
        {&atoms.window_type_dock, "_NET_WM_WINDOW_TYPE_DOCK"},
    };
    for (auto [slot, name] : names)
        *slot = VL_TRY(conn.intern_atom(name));
    return atoms;
}

template <class T>
std::vector<T> values_of(const xcb_get_property_reply_t* property)
{
    // The format is the item width in bits, so 32 must match a four-byte T. A property that does
    // not exist has format 0 and gives an empty vector.
    if (!property || property->format != sizeof(T) * 8)
        return {};
    const T* begin = static_cast<const T*>(xcb_get_property_value(property));
    // The length is in bytes: 12 bytes of window ids make 3 values. They are copied, so the result
    // does not depend on the reply's memory.
    const int count = xcb_get_property_value_length(property) / static_cast<int>(sizeof(T));
    return std::vector<T>(begin, begin + std::max(count, 0));
}

std::vector<uint32_t> property_values(const X11Connection& conn, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type)
{
    auto reply = conn.get_property(window, property, type, max_property_bytes);
    return reply ? values_of<uint32_t>(reply->get()) : std::vector<uint32_t> {};
}

// Latin-1 byte values are equal to their Unicode code points, so 0xF1 becomes U+00F1, two bytes in
// UTF-8. The loop variable has to be unsigned, or bytes from 0x80 up could turn negative.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        append_utf8(out, c);
    return out;
}

// _NET_WM_NAME, else WM_NAME; invalid UTF-8 replaced, STRING read as Latin-1.
std::string window_title(const X11Connection& conn, const Atoms& atoms, xcb_window_t window)
{
    auto text_of = [](const xcb_get_property_reply_t* property) {
        return std::string(static_cast<const char*>(xcb_get_property_value(property)),
                           static_cast<size_t>(std::max(xcb_get_property_value_length(property), 0)));
    };
    // When the property exists with a type other than UTF8_STRING, the server returns a
    // zero-length value, so the length test also sends that case on to WM_NAME.
    if (auto net_name = conn.get_property(window, atoms.wm_name_utf8, atoms.utf8_string, max_property_bytes);
        net_name && (*net_name)->format == 8 && xcb_get_property_value_length(net_name->get()) > 0)
        return utf8_lossy(text_of(net_name->get()));
    // Any type is accepted because clients store WM_NAME in several encodings; the type in the
    // reply then picks the decoder.
    auto name = conn.get_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, max_property_bytes);
    if (!name || (*name)->format != 8)
        return {};
    const std::string bytes = text_of(name->get());
    return (*name)->type == XCB_ATOM_STRING ? latin1_to_utf8(bytes) : utf8_lossy(bytes);
}

WindowCandidate describe(const X11Connection& conn, const Atoms& atoms, xcb_window_t window)
{
    xcb_connection_t* c = conn.get();
    WindowCandidate candidate;
    candidate.handle = static_cast<int64_t>(window);
    auto attributes = x11_reply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window),
                            "xcb_get_window_attributes");
    candidate.visible = attributes && (*attributes)->map_state == XCB_MAP_STATE_VIEWABLE;
    // enum_window_proc rejects an invisible window before it looks at other fields, so the
    // remaining round trips to the server would be wasted.
    if (!candidate.visible)
        return candidate;

    // WM_STATE uses its own atom as the property type as well. Its first value is the state,
    // compared with iconic_state below.
    auto wm_state = property_values(conn, window, atoms.wm_state, atoms.wm_state);
    auto net_state = property_values(conn, window, atoms.net_wm_state, XCB_ATOM_ATOM);
    // Either sign is enough: the ICCCM state or the EWMH hidden flag.
    candidate.minimised = (!wm_state.empty() && wm_state.front() == iconic_state)
                          || std::ranges::find(net_state, atoms.net_wm_state_hidden) != net_state.end();
    auto types = property_values(conn, window, atoms.window_type, XCB_ATOM_ATOM);
    candidate.desktop_or_dock = std::ranges::any_of(
        types, [&](uint32_t t) { return t == atoms.window_type_desktop || t == atoms.window_type_dock; });

    // On failure width and height stay unset, which enum_window_proc treats as a reason to drop
    // the window.
    if (auto geometry = x11_reply(c, xcb_get_geometry_reply, xcb_get_geometry(c, window), "xcb_get_geometry")) {
        candidate.width = (*geometry)->width;
        candidate.height = (*geometry)->height;
    }
    candidate.title = window_title(conn, atoms, window);
    return candidate;
}

// Top-level windows, bottom to top as the server keeps them.
std::vector<xcb_window_t> stacking_order(const X11Connection& conn, const Atoms& atoms)
{
    auto stacking = conn.get_property(conn.root(), atoms.client_list_stacking, XCB_ATOM_WINDOW, max_property_bytes);
    // A property of the right type and format is used even if it lists no windows. The tree query
    // is for servers where the property is absent or malformed.
    if (stacking && (*stacking)->type == XCB_ATOM_WINDOW && (*stacking)->format == 32)
        return values_of<xcb_window_t>(stacking->get());
    xcb_connection_t* c = conn.get();
    auto tree = x11_reply(c, xcb_query_tree_reply, xcb_query_tree(c, conn.root()), "xcb_query_tree");
    if (!tree)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree->get()));
}

} // namespace

std::vector<WindowEntry> list_x11_windows(const X11Connection& conn, std::string_view own_title)
{
    WindowListContext context {{}, std::string(own_title)};
    auto atoms = intern_atoms(conn);
    if (!atoms)
        return {};
    auto order = stacking_order(conn, *atoms);
    // The order runs from bottom to top, so the reverse walk puts the topmost window first. The
    // check for a broken connection ends the loop early and keeps the entries gathered so far.
    for (auto it = order.rbegin(); it != order.rend() && !conn.broken(); ++it)
        enum_window_proc(describe(conn, *atoms, *it), context);
    // The vector is a member of a local object, so without std::move it would be copied.
    return std::move(context.windows);
}

std::vector<WindowEntry> list_windows(std::string_view own_title)
{
    auto conn = X11Connection::open();
    if (!conn) {
        logger("vintralume_platform_win")->warn("window list unavailable: {}", conn.error().chain());
        return {};
    }
    return list_x11_windows(*conn, own_title);
}

} // namespace vl::platform
