#pragma once
// The GUI runner: the window, the toolkit and its painter, and the event loop that calls the
// per-frame update and sleeps until the repaint delay it returns.

#include "app/studio_app.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::app::ui {

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

struct WindowOptions {
    std::string title = studio_window_title;
    std::string app_name = studio_window_title;
    int width = 1280;
    int height = 780;
    int min_width = 1020;
    int min_height = 640;
    std::optional<WindowIcon> icon;
};

// Decodes a PNG into RGBA; none when it cannot be decoded.
std::optional<WindowIcon> decode_icon(std::span<const uint8_t> png);

// Installs the studio's fonts, theme and style into the current toolkit context.
void install_fonts_and_theme();

// Runs until the window closes and the application's exit step has run.
Status run_studio_window(const WindowOptions& options, const std::function<std::unique_ptr<StudioApp>()>& create_app);

} // namespace vl::app::ui
