#pragma once

namespace vl {

// The studio's version, one constant for every place that names it.
inline constexpr const char* studio_version = "1.0.3";

} // namespace vl
