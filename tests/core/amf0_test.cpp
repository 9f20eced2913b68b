/*
 * Compares the AMF0 encoder and decoder with byte sequences written by hand. encode() gives each
 * encoder check a fresh buffer for amf0_encode to fill, while amf0_decode gives either a failure
 * or a value together with the unread rest of the input. Each direction is checked alone first,
 * then a round trip joins them, and the last test looks up properties in values built directly.
 */
#include "core/amf0.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::core;
using Bytes = std::vector<uint8_t>;

Bytes encode(const Amf0Value& value)
{
    Bytes out;
    amf0_encode(value, out);
    return out;
}

TEST(Amf0Encode, WritesEachVariant)
{
    struct Case {
        const char* name;
        Amf0Value value;
        Bytes bytes;
    };
    // Texts carry a two-byte big-endian length: "live" is marker 02, then 00 04, then four
    // letters. Keys have the length but no marker, and an object ends with an empty key and 09, so
    // {k: true} becomes 03, 00 01 k, 01 01, 00 00 09.
    const Case cases[] = {
        {"number", 1.0, {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"false", false, {0x01, 0x00}},
        {"true", true, {0x01, 0x01}},
        {"null", Amf0Null {}, {0x05}},
        {"string", "live", {0x02, 0x00, 0x04, 'l', 'i', 'v', 'e'}},
        {"empty object", Amf0Object {}, {0x03, 0x00, 0x00, 0x09}},
        {"object", Amf0Object {{{"k", true}}}, {0x03, 0x00, 0x01, 'k', 0x01, 0x01, 0x00, 0x00, 0x09}},
        {"ecma array", Amf0EcmaArray {{{"a", 0.0}}},
         {0x08, 0, 0, 0, 1, 0x00, 0x01, 'a', 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.value), c.bytes) << c.name;
}

TEST(Amf0Encode, ClipsLongTexts)
{
    Bytes out = encode(std::string(70000, 'x'));
    // 70000 does not fit in the two-byte length, so the text is cut to 65535 bytes, behind one
    // marker byte and two length bytes.
    ASSERT_EQ(out.size(), 3u + 65535u);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);

    Bytes key = encode(Amf0Object {{{std::string(70000, 'k'), Amf0Null {}}}});
    // Object marker, key length, clipped key, one byte for null and the three-byte end.
    EXPECT_EQ(key.size(), 1u + 2u + 65535u + 1u + 3u);
}

TEST(Amf0Decode, ReadsWhatServersSend)
{
    struct Case {
        const char* name;
        Bytes input;
        Amf0Value value;
        Bytes rest;
    };
    // The ECMA array announces 5 entries and holds none: its end marker decides, not the count.
    // The strict array gives null, yet its two elements (05 and 01 01) must still be read so that
    // rest starts in the right place.
    const Case cases[] = {
        {"undefined", {0x06}, Amf0Null {}, {}},
        {"null and rest", {0x05, 0x41}, Amf0Null {}, {0x41}},
        {"ecma count ignored", {0x08, 0, 0, 0, 5, 0, 0, 9}, Amf0EcmaArray {}, {}},
        {"strict array thrown away", {0x0A, 0, 0, 0, 2, 0x05, 0x01, 0x01}, Amf0Null {}, {}},
        {"number", {0x00, 0x40, 0x1C, 0, 0, 0, 0, 0, 0, 0x05}, 7.0, {0x05}},
        {"boolean non-zero", {0x01, 0x07}, true, {}},
        {"lossy string", {0x02, 0x00, 0x02, 0xFF, 0x41}, "\xEF\xBF\xBD" "A", {}},
        {"lossy maximal subparts", {0x02, 0x00, 0x03, 0xF0, 0x9F, 0x41}, "\xEF\xBF\xBD" "A", {}},
        {"surrogate bytes", {0x02, 0x00, 0x03, 0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", {}},
        {"lossy key", {0x03, 0x00, 0x03, 0xFF, 0xFE, 0x41, 0x05, 0, 0, 9},
         Amf0Object {{{"\xEF\xBF\xBD\xEF\xBF\xBD" "A", Amf0Null {}}}}, {}},
        {"nested object",
         {0x03, 0x00, 0x01, 'o', 0x03, 0x00, 0x01, 'n', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 9},
         Amf0Object {{{"o", Amf0Object {{{"n", 1.0}}}}}}, {}},
    };
    for (const auto& c : cases) {
        auto decoded = amf0_decode(c.input);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->value, c.value) << c.name;
        EXPECT_EQ(Bytes(decoded->rest.begin(), decoded->rest.end()), c.rest) << c.name;
    }
}

TEST(Amf0Decode, RefusesMalformedAndUnsupported)
{
    // Unlike the ECMA count, the count of a strict array is binding: it announces 2 elements,
    // holds one, and is refused.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"object without end", {0x03, 0x00, 0x01, 'a', 0x05}},
        {"short string", {0x02, 0x00, 0x05, 0x41, 0x42}},
        {"short number", {0x00, 1, 2, 3, 4, 5, 6, 7}},
        {"long string", {0x0C, 0, 0, 0, 0}},
        {"movie clip", {0x04}},
        {"reference", {0x07, 0x00, 0x01}},
        {"object end as value", {0x09}},
        {"strict array short", {0x0A, 0, 0, 0, 2, 0x05}},
        {"ecma short", {0x08, 0, 0, 0}},
        {"key past end", {0x03, 0x00, 0x05, 'a'}},
        {"bad property value", {0x03, 0x00, 0x01, 'a', 0x0D, 0, 0, 9}},
        {"date", {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [name, input] : cases)
        EXPECT_FALSE(amf0_decode(input)) << name;
}

// Server input: nesting is bounded so one message cannot exhaust the stack.
TEST(Amf0Decode, LimitsNestingDepth)
{
    // Wraps one null in the given number of objects, each holding the next under the key x, with
    // every object properly closed. Depth is then the sole reason to refuse the result.
    auto nested = [](int levels) {
        Bytes bytes;
        for (int i = 0; i < levels; ++i)
            bytes.insert(bytes.end(), {0x03, 0x00, 0x01, 'x'});
        bytes.push_back(0x05);
        for (int i = 0; i < levels; ++i)
            bytes.insert(bytes.end(), {0x00, 0x00, 0x09});
        return bytes;
    };
    // The limit is exclusive for objects around a null: amf0_max_depth - 1 of them decode, one
    // more is refused.
    EXPECT_TRUE(amf0_decode(nested(amf0_max_depth - 1)));
    EXPECT_FALSE(amf0_decode(nested(amf0_max_depth)));
    EXPECT_FALSE(amf0_decode(nested(200000)));

    // Each strict array holds one element, the next array. Their contents are thrown away, but the
    // depth limit must hold while skipping them too.
    Bytes arrays;
    for (int i = 0; i < 200000; ++i)
        arrays.insert(arrays.end(), {0x0A, 0, 0, 0, 1});
    arrays.push_back(0x05);
    EXPECT_FALSE(amf0_decode(arrays));
}

TEST(Amf0Decode, RoundTripsWhatItWrites)
{
    Amf0Value value = Amf0EcmaArray {{{"width", 1920.0}, {"stereo", true}, {"encoder", "vintralume studio"},
                                      {"inner", Amf0Object {{{"n", Amf0Null {}}}}}}};
    Bytes bytes = encode(value);
    auto decoded = amf0_decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, value);
    EXPECT_TRUE(decoded->rest.empty());
}

TEST(Amf0Property, FirstMatchingKeyOfObjectsAndArrays)
{
    Amf0Value object = Amf0Object {{{"code", "first"}, {"code", "second"}, {"Level", "x"}}};
    ASSERT_NE(amf0_property(object, "code"), nullptr);
    EXPECT_EQ(*amf0_property(object, "code"), Amf0Value("first"));
    // Keys are compared with case, so "level" does not find "Level".
    EXPECT_EQ(amf0_property(object, "level"), nullptr);
    EXPECT_EQ(amf0_property(object, "missing"), nullptr);
    Amf0Value array = Amf0EcmaArray {{{"code", 1.0}}};
    EXPECT_EQ(*amf0_property(array, "code"), Amf0Value(1.0));
    EXPECT_EQ(amf0_property(Amf0Value("code"), "code"), nullptr);
}

} // namespace
