/*
 * Converts between Amf0Value trees and their byte form. Encoding visits the variant and appends a
 * type marker and payload, with put_properties() calling back into amf0_encode() for nested
 * values. Decoding mirrors this: decode() and read_properties() call each other, and each step
 * returns its value together with the bytes not yet consumed, which the next step starts from.
 * Malformed or truncated input gives an empty optional all the way up, never a partial value.
 */
#include "core/amf0.hpp"

#include "base/big_endian.hpp"
#include "base/text.hpp"

#include <bit>
#include <cstring>

namespace vl::core {

namespace {

constexpr size_t max_text = 65535;

void put_text(std::vector<uint8_t>& out, const std::string& text)
{
    // The clipped size is used for both the prefix and the bytes; a longer text would wrap the
    // 16-bit length and leave the reader out of step.
    size_t n = std::min(text.size(), max_text);
    put_be16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

void put_properties(std::vector<uint8_t>& out, const Amf0Properties& properties)
{
    for (const auto& [key, value] : properties) {
        put_text(out, key);
        amf0_encode(value, out);
    }
    // The end of the list is an empty key (00 00) followed by the marker 09.
    out.insert(out.end(), {0x00, 0x00, 0x09});
}

std::string lossy(std::span<const uint8_t> bytes)
{
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A 16-bit length and that many bytes, decoded lossily.
std::optional<std::pair<std::string, std::span<const uint8_t>>> read_text(std::span<const uint8_t> b)
{
    if (b.size() < 2)
        return std::nullopt;
    size_t n = get_be16(b);
    // The subtraction cannot wrap, as at least two bytes are present. 00 03 61 62 63 05 gives
    // "abc" and leaves 05.
    if (b.size() - 2 < n)
        return std::nullopt;
    return std::pair {lossy(b.subspan(2, n)), b.subspan(2 + n)};
}

std::optional<Amf0Decoded> decode(std::span<const uint8_t> b, int depth);

// Filled in place: GCC 12 with sanitizers warns falsely about a variant moved into an optional.
std::optional<Amf0Decoded> decoded(Amf0Value value, std::span<const uint8_t> rest)
{
    std::optional<Amf0Decoded> out(std::in_place);
    out->value = std::move(value);
    out->rest = rest;
    return out;
}

std::optional<std::pair<Amf0Properties, std::span<const uint8_t>>> read_properties(std::span<const uint8_t> b, int depth)
{
    Amf0Properties properties;
    for (;;) {
        // Tested before reading a key, because 00 00 is also a valid empty key. With any other
        // byte after it, as in 00 00 05, it is a property with an empty name, here holding null.
        if (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 9)
            return std::pair {std::move(properties), b.subspan(3)};
        auto key = read_text(b);
        if (!key)
            return std::nullopt;
        auto value = decode(key->second, depth + 1);
        if (!value)
            return std::nullopt;
        // Order and duplicate keys are kept; amf0_property() finds the first of them.
        properties.emplace_back(std::move(key->first), std::move(value->value));
        b = value->rest;
    }
}

std::optional<Amf0Decoded> decode(std::span<const uint8_t> b, int depth)
{
    if (b.empty())
        return std::nullopt;
    // Server input: bound the recursion so nested values cannot exhaust the stack.
    if (depth >= amf0_max_depth)
        return std::nullopt;
    switch (b[0]) {
    case 0x00: {
        if (b.size() < 9)
            return std::nullopt;
        // The eight bytes are the bits of an IEEE double, high byte first: 3F F0 and six zeros is
        // 1.0.
        return decoded(std::bit_cast<double>(get_be64(b.subspan(1))), b.subspan(9));
    }
    case 0x01:
        if (b.size() < 2)
            return std::nullopt;
        return decoded(b[1] != 0, b.subspan(2));
    case 0x02: {
        auto text = read_text(b.subspan(1));
        if (!text)
            return std::nullopt;
        return decoded(std::move(text->first), text->second);
    }
    case 0x03: {
        auto list = read_properties(b.subspan(1), depth);
        if (!list)
            return std::nullopt;
        return decoded(Amf0Object {std::move(list->first)}, list->second);
    }
    // Null and undefined both read as Amf0Null, so undefined is written back as null.
    case 0x05:
    case 0x06:
        return decoded(Amf0Null {}, b.subspan(1));
    case 0x08: {
        if (b.size() < 5)
            return std::nullopt;
        // The four count bytes are skipped unread: the end marker alone closes the list, so a
        // wrong count does no harm.
        auto list = read_properties(b.subspan(5), depth);
        if (!list)
            return std::nullopt;
        return decoded(Amf0EcmaArray {std::move(list->first)}, list->second);
    }
    case 0x0A: {
        if (b.size() < 5)
            return std::nullopt;
        uint32_t count = get_be32(b.subspan(1));
        auto rest = b.subspan(5);
        // Amf0Value has no form for a strict array, so its items are decoded only to find where it
        // ends, and the array reads as null. A huge count cannot keep the loop going: each item
        // takes at least one byte, and decode() fails once the input is empty.
        for (uint32_t i = 0; i < count; ++i) {
            auto item = decode(rest, depth + 1);
            if (!item)
                return std::nullopt;
            rest = item->rest;
        }
        return decoded(Amf0Null {}, rest);
    }
    default:
        // The length of an unknown type is not known, so it cannot be skipped and the enclosing
        // values fail too.
        return std::nullopt;
    }
}

} // namespace

const Amf0Properties* Amf0Value::properties() const
{
    if (auto* object = std::get_if<Amf0Object>(&value))
        return &object->properties;
    if (auto* array = std::get_if<Amf0EcmaArray>(&value))
        return &array->properties;
    return nullptr;
}

void amf0_encode(const Amf0Value& value, std::vector<uint8_t>& out)
{
    struct Writer {
        std::vector<uint8_t>& out;
        void operator()(double number) const
        {
            out.push_back(0x00);
            put_be64(out, std::bit_cast<uint64_t>(number));
        }
        void operator()(bool boolean) const { out.insert(out.end(), {0x01, uint8_t(boolean ? 1 : 0)}); }
        void operator()(const std::string& text) const
        {
            out.push_back(0x02);
            put_text(out, text);
        }
        void operator()(const Amf0Object& object) const
        {
            out.push_back(0x03);
            put_properties(out, object.properties);
        }
        void operator()(const Amf0Null&) const { out.push_back(0x05); }
        void operator()(const Amf0EcmaArray& array) const
        {
            out.push_back(0x08);
            // The count is written before the properties, which still end with the same marker as
            // an object's.
            put_be32(out, static_cast<uint32_t>(array.properties.size()));
            put_properties(out, array.properties);
        }
    };
    std::visit(Writer {out}, value.value);
}

std::optional<Amf0Decoded> amf0_decode(std::span<const uint8_t> bytes) { return decode(bytes, 0); }

// The result points into `value`, so it holds only while that value lives and its property list is
// unchanged. Null means either no such key or a value that has no properties.
const Amf0Value* amf0_property(const Amf0Value& value, std::string_view key)
{
    const Amf0Properties* properties = value.properties();
    if (!properties)
        return nullptr;
    for (const auto& [name, property] : *properties) {
        if (name == key)
            return &property;
    }
    return nullptr;
}

} // namespace vl::core
