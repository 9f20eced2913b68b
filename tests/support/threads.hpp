#pragma once
// What the kernel says about this process's threads, to see workers start and end for real.

#include <cstddef>
#include <string_view>

namespace vl::test {

// How many threads of this process run under `name` (its full name: the OS form is compared).
size_t threads_named(std::string_view name);

} // namespace vl::test
