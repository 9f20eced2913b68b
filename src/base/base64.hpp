#pragma once
// Base64 with the standard alphabet and '=' padding (RFC 4648 section 4).

#include <optional>
#include <string>
#include <string_view>

namespace vl {

std::string base64_encode(std::string_view bytes);
// The bytes of `text`; nothing when it is not padded Base64 (no white space allowed).
std::optional<std::string> base64_decode(std::string_view text);

} // namespace vl
