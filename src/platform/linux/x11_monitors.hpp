#pragma once
// The monitors of the X screen from RandR 1.5. The inventory and the display capture both use
// this one list, so a display index means the same monitor everywhere.

#include "base/error.hpp"
#include "platform/inventory.hpp"
#include "platform/linux/x11.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

// The monitors in the server's order, `index` being the position in the list. `gpus` names each
// monitor's adapter (empty when the caller has no adapter list).
Result<std::vector<MonitorInfo>> list_x11_monitors(const X11Connection& conn, std::span<const GpuInfo> gpus = {});

// "Monitor {index + 1} ({device})".
std::string monitor_label(size_t index, std::string_view device);

// The adapter a RandR provider belongs to, when its name tells the maker ("NVIDIA-0", "AMD ...",
// "Intel"): the first adapter of that maker; else the first adapter; else empty.
std::string adapter_for_provider(std::string_view provider_name, std::span<const GpuInfo> gpus);

} // namespace vl::platform
