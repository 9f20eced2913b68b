/*
 * Checks which windows are offered for capture and in what order. The first test runs the rules on
 * made-up candidates with no X server; the XWindows fixture then creates real windows on a private
 * server and reads them back through list_x11_windows. The fixture also plays the window manager
 * by writing the stacking list on the root window. Requests are only queued, so a test creates
 * windows, sets properties and calls sync before it lists them.
 */
#include "platform/window_list.hpp"

#include "platform/linux/x11_windows.hpp"
#include "platform/x_server.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace vl::platform {
namespace {

TEST(WindowList, RulesTable)
{
    struct Case {
        WindowCandidate window;
        std::optional<std::string> listed_as;
    };
    // Gives a candidate that passes every rule, so each case below fails only for what it changes.
    auto window = [](std::string title, uint32_t w = 640, uint32_t h = 480) {
        WindowCandidate c;
        c.handle = 42;
        c.visible = true;
        c.width = w;
        c.height = h;
        c.title = std::move(title);
        return c;
    };
    auto with = [](WindowCandidate c, auto change) {
        change(c);
        return c;
    };
    // The smallest listed size is 120 by 80: 119 wide or 79 high is refused. The app's own title
    // is matched whole and without regard to case, so "Vintralume Studio — grabación" stays
    // listed, while "Program Manager" is matched with case, so "Program manager" stays too. Blank
    // trimming covers the wide space U+3000. A missing width counts as a reason to refuse.
    const Case cases[] = {
        {window("Editor"), "Editor"},
        {window("Exacto", 120, 80), "Exacto"},
        {window("Estrecho", 119, 80), std::nullopt},
        {window("Bajo", 120, 79), std::nullopt},
        {window("  Con espacios \t"), "Con espacios"},
        {window(" \u3000 "), std::nullopt},
        {window(""), std::nullopt},
        {window("VINTRALUME STUDIO"), std::nullopt},
        {window("Vintralume Studio — grabación"), "Vintralume Studio — grabación"},
        {window("Program manager"), "Program manager"},
        {window("Program Manager"), std::nullopt},
        {window("Windows Input Experience"), std::nullopt},
        {with(window("Oculta"), [](auto& c) { c.visible = false; }), std::nullopt},
        {with(window("Minimizada"), [](auto& c) { c.minimised = true; }), std::nullopt},
        {with(window("Panel"), [](auto& c) { c.desktop_or_dock = true; }), std::nullopt},
        {with(window("Sin geometría"), [](auto& c) { c.width.reset(); }), std::nullopt},
    };
    for (const Case& c : cases) {
        WindowListContext context {{}, "vintralume studio"};
        // The result is true for refused windows as well, since it means "go on with the next
        // window", not "listed".
        EXPECT_TRUE(enum_window_proc(c.window, context));
        if (c.listed_as) {
            ASSERT_EQ(context.windows.size(), 1u) << c.window.title;
            EXPECT_EQ(context.windows[0], (WindowEntry {*c.listed_as, 42}));
        } else {
            EXPECT_TRUE(context.windows.empty()) << c.window.title;
        }
    }
}

// The setter reports failure for switching on and off alike, in line with the capability check.
TEST(WindowList, CaptureExclusionIsUnavailable)
{
    EXPECT_FALSE(capture_exclusion_available());
    EXPECT_FALSE(set_capture_exclusion("vintralume studio", true));
    EXPECT_FALSE(set_capture_exclusion("vintralume studio", false));
}

// Creates top-level windows on a private X server and, acting as the window manager, keeps
// the EWMH stacking list.
class XWindows : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the tests can use conn_
        // without checking it.
        ASSERT_FALSE(server_.display().empty());
        auto conn = X11Connection::open(server_.display().c_str());
        ASSERT_TRUE(conn) << conn.error().chain();
        conn_.emplace(std::move(*conn));
    }

    xcb_atom_t atom(const char* name) { return conn_->intern_atom(name).value(); }

    xcb_window_t create(uint16_t w, uint16_t h, bool map = true)
    {
        xcb_connection_t* c = conn_->get();
        xcb_window_t window = xcb_generate_id(c);
        // No error is checked here; the call only queues a request for the server.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn_->root(), 10, 10, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen()->root_visual, 0, nullptr);
        if (map)
            xcb_map_window(c, window);
        return window;
    }

    void set_text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::string_view text)
    {
        xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, window, property, type, 8,
                            static_cast<uint32_t>(text.size()), text.data());
    }

    // Format 32 means that the length counts values, not bytes; set_text uses format 8, where the
    // two are the same.
    void set_atoms(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::vector<uint32_t> values)
    {
        xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, window, property, type, 32,
                            static_cast<uint32_t>(values.size()), values.data());
    }

    xcb_window_t titled(std::string_view title, uint16_t w = 400, uint16_t h = 300)
    {
        xcb_window_t window = create(w, h);
        set_text(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
        return window;
    }

    // Asks for something that needs a reply. The server handles one connection's requests in
    // order, so once the reply is here all earlier ones have been carried out.
    void sync() { free(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr)); }

    // Declared before conn_ so that the connection is closed before the server goes away.
    vl::test::PrivateXServer server_ {"1280x720x24"};
    std::optional<X11Connection> conn_;
};

TEST_F(XWindows, StackingListTopmostFirstWithTitlesAndStates)
{
    xcb_window_t bottom = titled("Abajo");
    xcb_window_t latin1 = create(300, 200);
    // Has only the old WM_NAME in Latin-1, where \xe9 is é, so the fallback and the conversion to
    // UTF-8 are both needed.
    set_text(latin1, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Caf\xe9");
    // \xff cannot occur in UTF-8 and becomes U+FFFD. The a is written as \x61 because a plain a
    // would be read as part of the escape before it.
    xcb_window_t broken = titled("T\xff\x61rea");
    xcb_window_t small = titled("Pequeña", 119, 200);
    xcb_window_t unmapped = create(400, 300, false);
    set_text(unmapped, atom("_NET_WM_NAME"), atom("UTF8_STRING"), "Sin mostrar");
    xcb_window_t iconic = titled("Icono");
    // In WM_STATE the value 3 means iconic, that is, minimised.
    set_atoms(iconic, atom("WM_STATE"), atom("WM_STATE"), {3, 0});
    xcb_window_t hidden = titled("Escondida");
    set_atoms(hidden, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, {atom("_NET_WM_STATE_HIDDEN")});
    xcb_window_t dock = titled("Barra");
    set_atoms(dock, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, {atom("_NET_WM_WINDOW_TYPE_DOCK")});
    xcb_window_t own = titled("Vintralume Studio");
    xcb_window_t top = titled("  Arriba  ");
    // Passes every rule but is left out of the list, so it would show up if the window tree were
    // read instead.
    xcb_window_t unlisted = titled("Fuera de la lista");
    // The window manager's list, bottom to top; `unlisted` is not in it.
    set_atoms(conn_->root(), atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
              {bottom, latin1, broken, small, unmapped, iconic, hidden, dock, own, top});
    (void)unlisted;
    sync();

    auto windows = list_x11_windows(*conn_, "vintralume studio");
    // The list runs bottom to top and the result top to bottom. Six of the ten listed windows drop
    // out: too small, not mapped, iconic, hidden, a dock, and the app's own.
    const std::vector<WindowEntry> expected {
        {"Arriba", top},
        {"T\uFFFD" "area", broken},
        {"Caf\u00e9", latin1},
        {"Abajo", bottom},
    };
    EXPECT_EQ(windows, expected);
}

TEST_F(XWindows, WithoutWindowManagerTheTreeIsUsed)
{
    xcb_window_t first = titled("Primera");
    xcb_window_t second = titled("Segunda");
    sync();
    auto windows = list_x11_windows(*conn_, "vintralume studio");
    // New windows are stacked on top, so the second one comes first.
    const std::vector<WindowEntry> expected {{"Segunda", second}, {"Primera", first}};
    EXPECT_EQ(windows, expected);
}

} // namespace
} // namespace vl::platform
