/*
 * Maps PCI vendor ids to adapter makers and ranks adapters by maker and memory, in functions that
 * keep no state.
 */
#include "platform/inventory.hpp"

namespace vl::platform {

GpuVendor vendor_from_pci(std::optional<uint32_t> vendor_id)
{
    if (!vendor_id)
        return GpuVendor::Software;
    switch (*vendor_id) {
    case 0x10DE:
        return GpuVendor::Nvidia;
    case 0x1002:
    case 0x1022:
        return GpuVendor::Amd;
    case 0x8086:
        return GpuVendor::Intel;
    default:
        return GpuVendor::Other;
    }
}

size_t choose_best_gpu(std::span<const GpuInfo> gpus)
{
    auto score = [](const GpuInfo& gpu) -> uint64_t {
        uint64_t bonus = 0;
        switch (gpu.vendor) {
        case GpuVendor::Nvidia:
            bonus = 100000;
            break;
        case GpuVendor::Amd:
            bonus = 50000;
            break;
        case GpuVendor::Intel:
            bonus = 25000;
            break;
        // Software and Other adapters compete on memory alone.
        default:
            break;
        }
        // The bonus is a head start, not a strict ranking: Nvidia with 8192 MiB scores 108192 and
        // loses to Amd with 60000 MiB at 110000.
        return gpu.vram_mb + bonus;
    };
    size_t best = 0;
    // An empty list also yields 0, so check for one before indexing with the result.
    for (size_t i = 1; i < gpus.size(); ++i) {
        if (score(gpus[i]) >= score(gpus[best]))
            best = i;
    }
    return best;
}

} // namespace vl::platform
