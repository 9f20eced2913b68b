#pragma once
// The device inventory taken once at start-up: graphics adapters, monitors, cameras.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vl::platform {

// Adapter maker code; 255 means "no preference" where a preferred encoder vendor is carried.
enum class GpuVendor : uint8_t {
    Nvidia = 0,
    Amd = 1,
    Intel = 2,
    Software = 3,
    Other = 4,
};
inline constexpr uint8_t no_vendor_preference = 255;

// The preference a carried vendor code names: 0 to 4 a vendor, any other code none.
inline std::optional<GpuVendor> vendor_preference(uint8_t code)
{
    if (code > static_cast<uint8_t>(GpuVendor::Other))
        return std::nullopt;
    return static_cast<GpuVendor>(code);
}

struct GpuInfo {
    std::string name;
    size_t index = 0;     // position in GpuInventory::gpus
    uint64_t vram_mb = 0; // dedicated video memory in MiB
    GpuVendor vendor = GpuVendor::Other;
    // Linux: the DRM render node that drives this adapter ("/dev/dri/renderD128"), empty if none.
    std::string render_node;
};

struct MonitorInfo {
    std::string label; // "Monitor {n} ({device})"
    std::string adapter_name;
    size_t index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // Linux: the monitor's position on the X screen, used by the display capture.
    int32_t x = 0;
    int32_t y = 0;
};

struct CameraInfo {
    std::string name;
    size_t index = 0;
};

struct GpuInventory {
    std::vector<GpuInfo> gpus;
    std::vector<MonitorInfo> monitors;
    std::vector<CameraInfo> cameras;
    size_t best_gpu = 0;
};

// The maker of a PCI vendor id; no PCI vendor at all means a software adapter.
GpuVendor vendor_from_pci(std::optional<uint32_t> vendor_id);

// The adapter preferred for encoding: highest vram_mb + vendor bonus (Nvidia 100000, Amd 50000,
// Intel 25000), the later one on a tie; 0 for an empty list.
size_t choose_best_gpu(std::span<const GpuInfo> gpus);

// The inventory of this machine: DRM cards, the X screen's monitors and the V4L2 cameras.
// Never fails: whatever cannot be read is left out.
GpuInventory gpu_inventory();

// The cameras in device order; `index` is the number the camera worker opens.
std::vector<CameraInfo> list_cameras();

} // namespace vl::platform
