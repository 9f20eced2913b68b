#pragma once
// The window's text forms: cut texts, HH:MM:SS times and MB sizes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::app {

// A text of at most n characters (Unicode scalar values) unchanged, a longer one cut to its
// first n - 3 characters followed by "..." (n of at least 4).
std::string truncate_chars(std::string_view text, size_t n);

// Whole hours (at least two digits), minutes and seconds: "00:05:09", "123:00:00".
std::string format_hms(std::chrono::steady_clock::duration duration);

// Bytes / 1,048,576 with exactly one decimal: "1.5".
std::string format_mb(uint64_t bytes);

} // namespace vl::app
