#pragma once
// Unicode helpers on UTF-8 text: White_Space trimming and lossy decoding.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl {

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space. Invalid UTF-8 is never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal subpart of an ill-formed sequence with
// one U+FFFD (FF FE 41 -> U+FFFD U+FFFD A; F0 9F 41 -> U+FFFD A; ED A0 80 -> three U+FFFD).
std::string utf8_lossy(std::string_view bytes);

// The text form of a path, invalid units replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Decodes UTF-16 code units up to the first zero (or the end), lone surrogates becoming U+FFFD.
std::string utf16_lossy(std::u16string_view units);

// `text` with the ASCII letters A to Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

} // namespace vl
