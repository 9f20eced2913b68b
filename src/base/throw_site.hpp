#pragma once
// Where the calling thread last threw: the panic report of a thread body names the throw, not
// the handler that caught it (the body's frames are unwound by then).

#include <span>
#include <cstdint>

namespace vl {

// The return addresses recorded at the calling thread's most recent throw, thrower first.
std::span<const uintptr_t> last_throw_site();

} // namespace vl
