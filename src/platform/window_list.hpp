#pragma once
// The capturable top-level windows for the studio's window list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

struct WindowEntry {
    std::string title; // trimmed
    int64_t hwnd = 0;  // the X window id
    bool operator==(const WindowEntry&) const = default;
};

struct WindowListContext {
    std::vector<WindowEntry> windows;
    std::string own_title;
};

// What the enumeration learnt about one top-level window.
struct WindowCandidate {
    int64_t handle = 0;
    bool visible = false;   // viewable
    bool minimised = false; // iconic or hidden
    bool desktop_or_dock = false;
    std::optional<uint32_t> width, height; // unset when the geometry could not be read
    std::string title;                     // decoded, untrimmed
};

// Appends the window to `context.windows` when it passes the list's rules (visible and not
// minimised, not a desktop or dock, a title, at least 120 × 80, not the studio itself, not one of
// the system's own windows). Always true: the enumeration goes on.
bool enum_window_proc(const WindowCandidate& window, WindowListContext& context);

// The top-level windows of the X display, topmost first, filtered by enum_window_proc; a failed
// enumeration keeps the windows collected so far.
std::vector<WindowEntry> list_windows(std::string_view own_title);

// Whether this system can hide a window from screen captures at all; false on X11, which has
// no display affinity, so the settings panel shows the choice as unavailable.
bool capture_exclusion_available();

// X11 has no display affinity: always false, without asking the server.
bool set_capture_exclusion(std::string_view title, bool exclude);

} // namespace vl::platform
