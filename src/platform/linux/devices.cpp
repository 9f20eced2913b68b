/*
 * Builds the inventory of graphics adapters, monitors and cameras by reading sysfs attributes,
 * asking V4L2 drivers and querying the X server. GPUs and cameras both start from
 * numbered_entries, which fixes their order, and each index handed out is a position in the
 * filtered list, not the kernel's number. The GPU list has to exist before the monitors, because
 * the monitor query takes it as input. Attributes that cannot be read become defaults or skipped
 * entries, so one failing source does not stop the rest.
 */
#include "platform/linux/devices.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/linux/x11_monitors.hpp"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vl::platform {

namespace fs = std::filesystem;

namespace {

// The N of "<prefix>N", when the name is exactly that.
std::optional<unsigned> numbered(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || name.size() == prefix.size())
        return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    unsigned value = 0;
    // from_chars stops at the first non-digit, so the end check rejects "card0-HDMI-A-1" (it stops
    // at the "-"), while "card12" gives 12. A number too large for unsigned sets ec and is refused
    // too.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The entries "<prefix>N" of a folder, by N.
std::vector<std::pair<unsigned, fs::path>> numbered_entries(const fs::path& folder, std::string_view prefix)
{
    std::vector<std::pair<unsigned, fs::path>> entries;
    std::error_code ec;
    // The error_code overloads keep this from throwing: a missing folder gives an empty list, and
    // an error midway ends the loop with the entries found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto n = numbered(it->path().filename().string(), prefix))
            entries.emplace_back(*n, it->path());
    }
    // Directory order is unspecified, and sorting by name would put video10 before video2, hence
    // the sort by the parsed number.
    std::ranges::sort(entries, {}, &std::pair<unsigned, fs::path>::first);
    return entries;
}

std::optional<std::string> read_line(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

// Parses the whole trimmed first line or gives nothing; trailing text after the digits counts as a
// failure.
std::optional<uint64_t> read_number(const fs::path& path, int base)
{
    auto line = read_line(path);
    if (!line)
        return std::nullopt;
    std::string_view text = trim_unicode_whitespace(*line);
    // from_chars does not accept a 0x prefix even in base 16, so "0x10de" is cut to "10de" before
    // parsing.
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X")))
        text.remove_prefix(2);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Takes the lowest-numbered render node the device lists in sysfs and rebuilds its path under
// dev_root, for example device/drm/renderD128 to /dev/dri/renderD128. Empty when the device has
// none.
std::string render_node_of(const fs::path& device, const fs::path& dev_root)
{
    auto nodes = numbered_entries(device / "drm", "renderD");
    if (nodes.empty())
        return {};
    return (dev_root / "dri" / nodes.front().second.filename()).string();
}

} // namespace

std::string gpu_name(uint32_t vendor_id, uint32_t device_id)
{
    switch (vendor_from_pci(vendor_id)) {
    case GpuVendor::Nvidia:
        return fmt::format("NVIDIA GPU 0x{:04x}", device_id);
    case GpuVendor::Amd:
        return fmt::format("AMD GPU 0x{:04x}", device_id);
    case GpuVendor::Intel:
        return fmt::format("Intel GPU 0x{:04x}", device_id);
    default:
        return fmt::format("GPU 0x{:04x}:0x{:04x}", vendor_id, device_id);
    }
}

std::vector<GpuInfo> list_gpus(const fs::path& sysfs_root, const fs::path& dev_root)
{
    std::vector<GpuInfo> gpus;
    for (const auto& [number, card] : numbered_entries(sysfs_root / "class" / "drm", "card")) {
        const fs::path device = card / "device";
        auto vendor_id = read_number(device / "vendor", 16);
        const GpuVendor vendor = vendor_from_pci(vendor_id ? std::optional<uint32_t>(*vendor_id) : std::nullopt);
        // Dereferencing vendor_id below relies on this skip, since a card without a readable
        // vendor counts as software.
        if (vendor == GpuVendor::Software)
            continue;
        const uint32_t device_id = static_cast<uint32_t>(read_number(device / "device", 16).value_or(0));
        GpuInfo gpu;
        gpu.name = gpu_name(static_cast<uint32_t>(*vendor_id), device_id);
        // Position among the kept adapters: if card0 is skipped, card1 gets index 0.
        gpu.index = gpus.size();
        // The attribute is in bytes, so 8589934592 becomes 8192. A driver that does not offer it
        // leaves 0.
        gpu.vram_mb = read_number(device / "mem_info_vram_total", 10).value_or(0) / (1024 * 1024);
        gpu.vendor = vendor;
        gpu.render_node = render_node_of(device, dev_root);
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::optional<V4l2Caps> query_v4l2_caps(const fs::path& node)
{
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    v4l2_capability cap {};
    int rc;
    do {
        rc = ioctl(fd, VIDIOC_QUERYCAP, &cap);
    } while (rc < 0 && errno == EINTR);
    close(fd);
    if (rc < 0)
        return std::nullopt;
    V4l2Caps caps;
    // capabilities describes the whole physical device, device_caps just this node. Preferring the
    // latter keeps out sibling nodes, such as metadata ones, that cannot capture themselves.
    caps.device_caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    const char* card = reinterpret_cast<const char*>(cap.card);
    // The length is bounded by the field size, so a name without a terminating NUL cannot cause a
    // read past it.
    caps.card = std::string(card, strnlen(card, sizeof cap.card));
    return caps;
}

std::vector<V4l2CameraNode> list_v4l2_nodes(const fs::path& dev_root, const V4l2CapsQuery& query)
{
    std::vector<V4l2CameraNode> cameras;
    for (const auto& [number, node] : numbered_entries(dev_root, "video")) {
        auto caps = query(node);
        if (!caps || !(caps->device_caps & V4L2_CAP_VIDEO_CAPTURE))
            continue;
        // The fallback number counts accepted cameras, so an unnamed first camera on video2 is
        // "Camara 1".
        std::string name = caps->card ? std::string(trim_unicode_whitespace(utf8_lossy(*caps->card)))
                                      : fmt::format("Camara {}", cameras.size() + 1);
        cameras.push_back(V4l2CameraNode {node, std::move(name)});
    }
    return cameras;
}

GpuInventory linux_gpu_inventory(const LinuxInventorySources& sources)
{
    GpuInventory inventory;
    inventory.gpus = list_gpus(sources.sysfs_root, sources.dev_root);
    inventory.best_gpu = choose_best_gpu(inventory.gpus);

    auto conn = X11Connection::open(sources.display.empty() ? nullptr : sources.display.c_str());
    // A failed connection is turned into the same error result as a failed query, so both end in
    // one warning and an empty monitor list.
    auto monitors = conn ? list_x11_monitors(*conn, inventory.gpus) : Result<std::vector<MonitorInfo>>(fail(conn.error()));
    if (monitors)
        inventory.monitors = std::move(*monitors);
    else
        logger("vintralume_platform_win")->warn("monitor list unavailable: {}", monitors.error().chain());

    // The index must stay equal to the position in list_v4l2_nodes, because a camera is later
    // opened by it.
    for (auto& device : list_v4l2_nodes(sources.dev_root, sources.query))
        inventory.cameras.push_back(CameraInfo {std::move(device.name), inventory.cameras.size()});
    return inventory;
}

GpuInventory gpu_inventory() { return linux_gpu_inventory(LinuxInventorySources {}); }

// Uses the same listing and numbering as linux_gpu_inventory, without touching GPUs or the X
// server.
std::vector<CameraInfo> list_cameras()
{
    std::vector<CameraInfo> cameras;
    for (auto& device : list_v4l2_nodes("/dev"))
        cameras.push_back(CameraInfo {std::move(device.name), cameras.size()});
    return cameras;
}

} // namespace vl::platform
