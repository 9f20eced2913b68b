#pragma once
// Text from the UTF-16 strings some OS interfaces hand out (adapter, device and codec names).

#include <cstddef>
#include <string>
#include <string_view>

namespace vl::platform {

// The whole sequence, zeros included; unpaired surrogates become U+FFFD.
std::string utf16_to_string_lossy(std::u16string_view units);

// A fixed, zero-terminated array of `capacity` units: the units before the first 0 (all of them
// when there is none), decoded lossily and trimmed of white space.
std::string utf16_fixed_to_string(const char16_t* units, size_t capacity);

} // namespace vl::platform
