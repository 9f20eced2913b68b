#pragma once
// Built-in values of the studio's HTTPS clients. Tests never use them: they build their own
// ServiceSettings (service_settings.hpp).

#include <chrono>

namespace vl::core::service_constants {

// The vendor's content service (host only, standard port).
inline constexpr const char* cms_base_url = "https://cms.vintralume.tv";

// Content-service client time-outs.
inline constexpr std::chrono::milliseconds cms_connect_timeout{10'000};
inline constexpr std::chrono::milliseconds cms_receive_timeout{15'000};
inline constexpr std::chrono::milliseconds cms_send_timeout{10'000};

} // namespace vl::core::service_constants
