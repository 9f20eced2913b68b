#pragma once
// V4L2 cameras: /dev/video* nodes that can capture video, opened with mmap streaming.

#include "platform/camera.hpp"

#include <filesystem>

namespace vl::platform {

// The cameras under `dev_root` (normally "/dev").
std::shared_ptr<CameraSystem> v4l2_cameras(std::filesystem::path dev_root);

} // namespace vl::platform
