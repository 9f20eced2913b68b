#pragma once
// Display and window capture on X11 (XCB): the backend behind open_capture_source.

#include "platform/capture.hpp"

namespace vl::platform {

struct X11CaptureOptions {
    // MIT-SHM when the server offers it; without it (or when it fails) plain GetImage.
    bool shared_memory = true;
};

Result<std::unique_ptr<CaptureSource>> open_x11_capture_source(const CaptureTarget& target, X11CaptureOptions options);

} // namespace vl::platform
