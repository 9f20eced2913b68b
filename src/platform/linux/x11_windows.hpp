#pragma once
// The window list from the X server: EWMH's stacking list when a window manager keeps one,
// else the root window's children.

#include "platform/linux/x11.hpp"
#include "platform/window_list.hpp"

#include <string_view>
#include <vector>

namespace vl::platform {

std::vector<WindowEntry> list_x11_windows(const X11Connection& conn, std::string_view own_title);

} // namespace vl::platform
