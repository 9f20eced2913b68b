#pragma once
// The Linux device inventory: graphics adapters from /sys/class/drm, cameras from /dev/video*.
// The roots are parameters so tests can hand in fake trees.

#include "platform/inventory.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vl::platform {

// The `cardN` entries (not connectors such as card0-HDMI-A-1) in numeric order; cards without
// a PCI vendor are software adapters and left out. `render_node` lies under `dev_root`.
std::vector<GpuInfo> list_gpus(const std::filesystem::path& sysfs_root, const std::filesystem::path& dev_root);

// "NVIDIA GPU 0x2484": the maker from a small table and the PCI device id.
std::string gpu_name(uint32_t vendor_id, uint32_t device_id);

// What VIDIOC_QUERYCAP tells of a device node.
struct V4l2Caps {
    uint32_t device_caps = 0;
    std::optional<std::string> card; // unset when the name cannot be read
};
using V4l2CapsQuery = std::function<std::optional<V4l2Caps>(const std::filesystem::path& node)>;

// Asks the driver behind `node`; nothing when it cannot be opened or asked.
std::optional<V4l2Caps> query_v4l2_caps(const std::filesystem::path& node);

struct V4l2CameraNode {
    std::filesystem::path node;
    std::string name;
};

// The video-capture nodes `videoN` under `dev_root`, in numeric order, named by their card
// (trimmed; "Camara {n}" when the name cannot be read). The camera worker opens entry `index`.
std::vector<V4l2CameraNode> list_v4l2_nodes(const std::filesystem::path& dev_root,
                                              const V4l2CapsQuery& query = query_v4l2_caps);

struct LinuxInventorySources {
    std::filesystem::path sysfs_root = "/sys";
    std::filesystem::path dev_root = "/dev";
    std::string display; // empty: $DISPLAY
    V4l2CapsQuery query = query_v4l2_caps;
};

GpuInventory linux_gpu_inventory(const LinuxInventorySources& sources);

} // namespace vl::platform
