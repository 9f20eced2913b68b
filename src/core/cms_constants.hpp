#pragma once
// Built-in values of the content-service client. Each is the default of a field of
// CmsClientSettings, so tests run the same code against their own server, CA and time-outs.

#include <chrono>

namespace vl::core::cms_constants {

// The vendor's content service (host only, standard port).
inline constexpr const char* base_url = "https://cms.vintralume.tv";

inline constexpr std::chrono::milliseconds connect_timeout{10'000};
inline constexpr std::chrono::milliseconds receive_timeout{15'000}; // each read
inline constexpr std::chrono::milliseconds send_timeout{10'000};    // each write

} // namespace vl::core::cms_constants
