#pragma once
// A strict reader of typed JSON records: the value must be an object (or an array holding the
// record's fields in order), every field is optional and null means absent, keys that name no
// field are ignored, a repeated field or a value of the wrong type makes the whole text unreadable,
// and nothing but white space may follow the value.

#include "base/error.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::core {

struct RecordShape;

// One field of a record: its key, and the record it holds, or text when `record` is null.
struct FieldShape {
    std::string_view key;
    const RecordShape* record = nullptr;
};

struct RecordShape {
    std::string_view name; // for error texts
    std::vector<FieldShape> fields;
};

struct JsonRecord;
// A field's value: absent, text, or a nested record.
using JsonField = std::variant<std::monostate, std::string, std::unique_ptr<JsonRecord>>;

// The values of a record, one per field of its shape, in the shape's order.
struct JsonRecord {
    std::vector<JsonField> fields;

    const std::string* text(size_t index) const { return std::get_if<std::string>(&fields.at(index)); }
    const JsonRecord* record(size_t index) const
    {
        auto* nested = std::get_if<std::unique_ptr<JsonRecord>>(&fields.at(index));
        return nested ? nested->get() : nullptr;
    }
};

// Reads `text` as one record of `shape`. The error is a Spanish description of the first fault.
Result<JsonRecord> read_json_record(std::string_view text, const RecordShape& shape);

} // namespace vl::core
