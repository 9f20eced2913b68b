#pragma once
// Unicode helpers on UTF-8 text: White_Space trimming, decoding, JSON string escaping.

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

// The code point starting at byte `pos` of `text` (pos < size) and, in `length`, its byte count;
// an ill-formed sequence reads as U+FFFD with the length of its maximal subpart, as utf8_lossy.
char32_t decode_utf8_at(std::string_view text, size_t pos, size_t& length);

// The Unicode scalar values of `text`, ill-formed sequences reading as U+FFFD.
std::u32string utf8_scalars(std::string_view text);

// The text form of a path, invalid units replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Decodes UTF-16 code units up to the first zero (or the end), lone surrogates becoming U+FFFD.
std::string utf16_lossy(std::u16string_view units);

// `text` with the ASCII letters A to Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// Appends `text` as a quoted JSON string: '"', '\\' and the control characters escaped
// (\b \t \n \f \r, else \u00XX), every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

} // namespace vl
