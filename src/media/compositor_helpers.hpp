#pragma once
// Two named helper threads ("zqk-compose-1", "zqk-compose-2") that take bands of a large pixel
// job while the calling thread does its own band. The call returns only when every band is
// done, so for its caller it stays one synchronous step; the helpers see only the pixel
// buffers of the job, never the compositor's caches.

#include <functional>

namespace vl::media {

inline constexpr int kComposeHelpers = 2;

// Runs band(0) .. band(count - 1), band 0 on the caller; count is at most 1 + kComposeHelpers.
// Falls back to running every band on the caller when the helpers could not be started.
void run_in_bands(int count, const std::function<void(int)>& band);

} // namespace vl::media
