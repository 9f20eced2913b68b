#pragma once
// AMF0 values: the subset a publishing client writes and reads in RTMP commands and metadata.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vl::core {

struct Amf0Value;
using Amf0Property = std::pair<std::string, Amf0Value>;
using Amf0Properties = std::vector<Amf0Property>;

struct Amf0Object {
    Amf0Properties properties;
    bool operator==(const Amf0Object&) const;
};
struct Amf0EcmaArray {
    Amf0Properties properties;
    bool operator==(const Amf0EcmaArray&) const;
};
struct Amf0Null {
    bool operator==(const Amf0Null&) const = default;
};

// Variants in this order: Number, Boolean, String, Object, Null, EcmaArray.
struct Amf0Value {
    using Variant = std::variant<double, bool, std::string, Amf0Object, Amf0Null, Amf0EcmaArray>;
    Variant value;

    Amf0Value() : value(Amf0Null {}) {}
    Amf0Value(double number) : value(number) {}
    Amf0Value(bool boolean) : value(boolean) {}
    Amf0Value(std::string text) : value(std::move(text)) {}
    Amf0Value(const char* text) : value(std::string(text)) {}
    Amf0Value(Amf0Object object) : value(std::move(object)) {}
    Amf0Value(Amf0Null) : value(Amf0Null {}) {}
    Amf0Value(Amf0EcmaArray array) : value(std::move(array)) {}

    const double* number() const { return std::get_if<double>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    bool is_null() const { return std::holds_alternative<Amf0Null>(value); }
    // The properties of an Object or an EcmaArray, else null.
    const Amf0Properties* properties() const;

    bool operator==(const Amf0Value&) const = default;
};

inline bool Amf0Object::operator==(const Amf0Object& other) const { return properties == other.properties; }
inline bool Amf0EcmaArray::operator==(const Amf0EcmaArray& other) const { return properties == other.properties; }

// Appends the AMF0 encoding of `value`; texts longer than 65,535 bytes are clipped.
void amf0_encode(const Amf0Value& value, std::vector<uint8_t>& out);

struct Amf0Decoded {
    Amf0Value value;
    std::span<const uint8_t> rest;
};

// Nesting levels of objects and arrays accepted from the network; deeper input does not read.
inline constexpr int amf0_max_depth = 64;

// Reads one value from the front of `bytes`; absent when they hold no value this reader takes.
std::optional<Amf0Decoded> amf0_decode(std::span<const uint8_t> bytes);

// The value of the first property named `key` (byte for byte) of an Object or EcmaArray.
const Amf0Value* amf0_property(const Amf0Value& value, std::string_view key);

} // namespace vl::core
