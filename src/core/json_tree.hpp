#pragma once
// A JSON text as a tree that keeps what a typed reader needs to judge it: every key of an
// object in file order (repeated ones too), and each number in the form it was written.

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::core {

struct JsonNode {
    enum class Type : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object, Deep };
    Type type = Type::Null;
    bool boolean = false;
    uint64_t unsigned_value = 0;
    int64_t negative_value = 0; // "-0" arrives here as 0
    double float_value = 0;
    std::string text;              // a string's value, or a fraction's text as written
    std::vector<std::string> keys; // an object's keys in file order, one per item
    std::vector<JsonNode> items;
};

// Containers nested deeper than this are kept as Type::Deep with nothing inside (a record
// never goes that deep); this also bounds the tree's recursion.
constexpr size_t json_tree_max_depth = 16;

// The tree of `text`; the JSON library's message when it is not one JSON value alone. A text
// holding a NUL byte is refused first (the library's lexer would stop reading there).
Result<JsonNode> parse_json_tree(std::string_view text);

} // namespace vl::core
