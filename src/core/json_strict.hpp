#pragma once
// Strict JSON reading for documents from outside: a key repeated in one object, a byte-order
// mark, invalid UTF-8 or anything but white space after the value makes the text invalid.

#include "base/error.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

namespace vl::core {

Result<nlohmann::json> parse_json_strict(std::string_view text);

} // namespace vl::core
