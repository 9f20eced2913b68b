/*
 * Turns JSON text into a JsonNode tree without judging its content. Parser events append scalars
 * to the innermost open container, while opening and closing events push and pop the stack of
 * containers. Below the depth limit, events are only counted so that the end of the cut-off part
 * can be found.
 */
#include "core/json_tree.hpp"

#include <nlohmann/json.hpp>

namespace vl::core {

namespace {

// nlohmann's SAX events into a JsonNode tree; the parser keeps its own stack.
class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return add(JsonNode {}); }
    bool boolean(bool value)
    {
        JsonNode node;
        node.type = JsonNode::Type::Bool;
        node.boolean = value;
        return add(std::move(node));
    }
    // Reached for numbers written with a minus sign; the others come through number_unsigned.
    bool number_integer(json::number_integer_t value)
    {
        JsonNode node;
        node.type = JsonNode::Type::Negative;
        node.negative_value = value;
        return add(std::move(node));
    }
    bool number_unsigned(json::number_unsigned_t value)
    {
        JsonNode node;
        node.type = JsonNode::Type::Unsigned;
        node.unsigned_value = value;
        return add(std::move(node));
    }
    // Integers too large for 64 bits arrive here as well: 18446744073709551616 becomes a Float
    // whose digits survive only in `text`.
    bool number_float(json::number_float_t value, const json::string_t& written)
    {
        JsonNode node;
        node.type = JsonNode::Type::Float;
        node.float_value = value;
        node.text = written;
        return add(std::move(node));
    }
    bool string(json::string_t& value)
    {
        JsonNode node;
        node.type = JsonNode::Type::String;
        node.text = std::move(value);
        return add(std::move(node));
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
    bool end_array() { return close(); }
    bool key(json::string_t& name)
    {
        // The key is stored before its value's event, and that event adds exactly one item, even
        // for a Deep container. This keeps `keys` and `items` paired by index.
        if (skipping_ == 0)
            stack_.back()->keys.push_back(std::move(name));
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        error_ = error.what();
        return false;
    }

    JsonNode& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    bool add(JsonNode node)
    {
        if (skipping_ > 0)
            return true;
        if (stack_.empty()) {
            root_ = std::move(node);
            return true;
        }
        stack_.back()->items.push_back(std::move(node));
        return true;
    }
    // Returns the address of the node in its final place, inside the parent's `items` or in root_,
    // because later events fill it there.
    JsonNode* add_container(JsonNode::Type type)
    {
        JsonNode node;
        node.type = type;
        if (stack_.empty()) {
            root_ = std::move(node);
            return &root_;
        }
        stack_.back()->items.push_back(std::move(node));
        return &stack_.back()->items.back();
    }
    bool open(JsonNode::Type type)
    {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        // Sixteen containers can be open; the seventeenth becomes an empty Deep node. It gets no
        // stack entry, so skipping_ starts at 1 to account for its own closing event.
        if (stack_.size() >= json_tree_max_depth) {
            add_container(JsonNode::Type::Deep);
            skipping_ = 1;
            return true;
        }
        // The pointer stays valid while the container is open, as its parent's `items` cannot grow
        // until it closes. Adding to an outer container earlier could reallocate the vector and
        // leave this pointer dangling.
        stack_.push_back(add_container(type));
        return true;
    }
    bool close()
    {
        if (skipping_ > 0)
            --skipping_;
        else
            stack_.pop_back();
        return true;
    }

    JsonNode root_;
    std::vector<JsonNode*> stack_; // open containers; only the innermost one grows
    size_t skipping_ = 0;
    std::string error_;
};


} // namespace

Result<JsonNode> parse_json_tree(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return fail("el texto contiene un byte NUL");
    TreeBuilder builder;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false))
        return fail(builder.error());
    // The builder is a local that ends here, so the tree is moved out rather than copied.
    return std::move(builder.root());
}

} // namespace vl::core
