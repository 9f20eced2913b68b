#pragma once
// The largest single allocation made since the last reset, seen through the sanitizer runtime's
// allocation hooks. Builds without a sanitizer have no hooks and measure nothing.

#include <atomic>
#include <cstddef>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                          void (*)(const volatile void*)) __attribute__((weak));

namespace vl::fuzzing {

inline std::atomic<size_t> largest_allocation {0};

inline void note_allocation(const volatile void*, size_t size)
{
    size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

inline void note_free(const volatile void*) {}

// Installs the hooks once; false when this build cannot measure allocations.
inline bool allocations_measured()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
    return installed;
}

} // namespace vl::fuzzing
