/*
 * Checks JSON text against a RecordShape while it is being parsed, with no intermediate document.
 * Each parser event asks next_target() where its value belongs, then stores it, ignores it or
 * fails. Open records sit on a stack of frames, and values that no field takes are only counted by
 * depth until they close. A handler that returns false stops the parser, and read_json_record
 * turns the stored message into the error.
 */
#include "core/json_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace vl::core {

namespace {

constexpr size_t no_field = static_cast<size_t>(-1);

// Fills a JsonRecord from nlohmann's SAX events; the parser keeps its own stack, so deep input
// costs memory, never native stack.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RecordReader(const RecordShape& shape) : root_shape_(shape) {}

    // Moves the result out, so it is called once, after a successful parse.
    JsonRecord take_record() { return std::move(root_); }
    std::string take_error() { return std::move(error_); }

    bool null() override
    {
        // Asking for the target first matters even for null: it uses up the array slot or the
        // pending key, so that the next value lands in the right field.
        auto target = next_target();
        if (!target)
            return false;
        if (target->kind == Target::Root)
            return wrong_root();
        // A null that is accepted leaves the field at std::monostate, the same state as a key that
        // never appeared.
        if (target->kind == Target::Field && !target->shape->null_is_absent)
            return wrong_type(*target->field, expected(*target->field));
        return true; // an absent field, or an ignored value
    }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t value) override
    {
        // The parser sends numbers written with a minus sign here. "-5" is refused by any field
        // through scalar(), while "-0" arrives as 0 and is taken as unsigned.
        if (value < 0)
            return scalar();
        return number_unsigned(static_cast<number_unsigned_t>(value));
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        auto target = next_target();
        if (!target)
            return false;
        if (target->kind == Target::Ignore)
            return true;
        if (target->kind == Target::Root)
            return wrong_root();
        if (!target->field->is_unsigned || target->field->record)
            return wrong_type(*target->field, expected(*target->field));
        *target->dest = static_cast<uint64_t>(value);
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override
    {
        auto target = next_target();
        if (!target)
            return false;
        if (target->kind == Target::Ignore)
            return true;
        if (target->kind == Target::Root)
            return wrong_root();
        if (target->field->record || target->field->is_unsigned)
            return wrong_type(*target->field, expected(*target->field));
        *target->dest = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }

    bool key(string_t& key) override
    {
        if (skip_depth_ > 0)
            return true;
        // A key only occurs inside an open object, and with skip_depth_ at 0 that object has a
        // frame, so the stack is not empty here.
        Frame& top = stack_.back();
        // An unknown key leaves this at no_field, which makes next_target() ignore its value. Such
        // keys are not recorded in `seen`, so they may repeat without an error.
        top.pending = no_field;
        const auto& fields = top.shape->fields;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key)
                continue;
            if (top.seen[i])
                return error(fmt::format("campo repetido en {}: {}", top.shape->name, key));
            top.seen[i] = true;
            top.pending = i;
            break;
        }
        return true;
    }

    bool end_object() override
    {
        // Closes a container inside an ignored value. For an unknown key holding {"b":[1]} the
        // depth goes 1, 2, 1, 0, and from there the parent frame takes events again.
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // Fields without a key stay absent; unlike the list form, an object may be incomplete.
        stack_.pop_back();
        return true;
    }

    bool end_array() override
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // With three fields, a list of two elements fails here at its closing bracket, and a list
        // of four fails in next_target() at the fourth element.
        const Frame& top = stack_.back();
        if (top.next < top.shape->fields.size())
            return error(fmt::format("{} como lista con menos elementos que campos", top.shape->name));
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        return error(fmt::format("JSON invalido: {}", e.what()));
    }

private:
    // One open record. `shape` and `record` are borrowed: the shape belongs to the caller, the
    // record to root_ or to its parent's field. An object uses `pending` and `seen`, an array uses
    // `next`.
    struct Frame {
        const RecordShape* shape;
        JsonRecord* record;
        bool is_array;
        size_t next = 0;           // the next field an array element fills
        size_t pending = no_field; // the field the value after the last key fills
        std::vector<bool> seen;
    };

    // The answer of next_target(). `field`, `dest` and `shape` are set only for Field, so handlers
    // must deal with Root and Ignore before they read them.
    struct Target {
        enum Kind { Root, Field, Ignore } kind;
        const FieldShape* field = nullptr;
        JsonField* dest = nullptr;
        const RecordShape* shape = nullptr;
    };

    // Where the next value goes; empty after an error.
    std::optional<Target> next_target()
    {
        // This test comes first because the frame on top belongs to the record around the ignored
        // value and must not advance.
        if (skip_depth_ > 0)
            return Target{Target::Ignore};
        if (stack_.empty())
            return Target{Target::Root};
        Frame& top = stack_.back();
        size_t index;
        if (top.is_array) {
            if (top.next >= top.shape->fields.size()) {
                error(fmt::format("{} como lista con mas elementos que campos", top.shape->name));
                return std::nullopt;
            }
            // Positions count even when the element turns out to be null, so a list keeps its
            // fields aligned.
            index = top.next++;
        } else {
            index = top.pending;
            top.pending = no_field;
            if (index == no_field)
                return Target{Target::Ignore};
        }
        return Target{Target::Field, &top.shape->fields[index], &top.record->fields[index], top.shape};
    }

    // Handles the values that no kind of field accepts: booleans, fractions, negative numbers.
    // They pass only inside ignored content.
    bool scalar()
    {
        auto target = next_target();
        if (!target)
            return false;
        if (target->kind == Target::Ignore)
            return true;
        if (target->kind == Target::Root)
            return wrong_root();
        return wrong_type(*target->field, expected(*target->field));
    }

    static const char* expected(const FieldShape& field)
    {
        if (field.record)
            return "un objeto";
        return field.is_unsigned ? "un entero sin signo" : "texto";
    }

    bool open(bool is_array)
    {
        auto target = next_target();
        if (!target)
            return false;
        if (target->kind == Target::Ignore) {
            // The ignored container itself counts as depth 1, and its own end event brings the
            // count back to 0.
            ++skip_depth_;
            return true;
        }
        const RecordShape* shape;
        JsonRecord* record;
        if (target->kind == Target::Root) {
            shape = &root_shape_;
            record = &root_;
        } else {
            if (!target->field->record)
                return wrong_type(*target->field, expected(*target->field));
            shape = target->field->record;
            // The nested record lives on the heap, so the raw pointer kept in the frame stays
            // valid after the unique_ptr moves into the parent's field.
            auto nested = std::make_unique<JsonRecord>();
            record = nested.get();
            *target->dest = std::move(nested);
        }
        // Sized once, before any value arrives, and not resized later: next_target() hands out
        // pointers to these elements, and text() and record() index them by the shape's order.
        record->fields.resize(shape->fields.size());
        stack_.push_back(Frame{shape, record, is_array, 0, no_field, std::vector<bool>(shape->fields.size())});
        return true;
    }

    bool wrong_root() { return error(fmt::format("se esperaba un objeto {}", root_shape_.name)); }

    bool wrong_type(const FieldShape& field, const char* expected)
    {
        return error(fmt::format("tipo invalido para {}: se esperaba {}", field.key, expected));
    }

    // Keeps the first message only and returns false, so that handlers can pass the result
    // straight back to the parser.
    bool error(std::string message)
    {
        if (error_.empty())
            error_ = std::move(message);
        return false;
    }

    // A reference, not a copy: the shape must outlive the reader.
    const RecordShape& root_shape_;
    JsonRecord root_;
    std::vector<Frame> stack_;
    size_t skip_depth_ = 0; // depth inside a value that no field takes
    std::string error_;
};

} // namespace

Result<JsonRecord> read_json_record(std::string_view text, const RecordShape& shape)
{
    // nlohmann would skip a byte-order mark; JSON text from a peer never starts with one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("el texto JSON empieza con una marca de orden de bytes");
    // nlohmann's lexer takes a NUL byte for the end of its input and would ignore what follows.
    if (text.find('\0') != std::string_view::npos)
        return fail("JSON invalido: el texto contiene un byte NUL");
    RecordReader reader(shape);
    bool ok = false;
    // Exceptions thrown during the parse, a failed allocation included, become an ordinary error
    // for the caller.
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return fail(fmt::format("JSON invalido: {}", e.what()));
    }
    // The fallback text covers a stop for which no handler left a message.
    if (!ok) {
        std::string message = reader.take_error();
        return fail(message.empty() ? std::string("JSON invalido") : std::move(message));
    }
    return reader.take_record();
}

} // namespace vl::core
