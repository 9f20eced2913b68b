/*
 * Parses a text into a nlohmann document and refuses keys repeated within one object, which the
 * library by itself would accept. A parser callback keeps one set of keys for each open object and
 * throws RepeatedKey at the second occurrence. Both kinds of exception leave as a failed Result.
 */
#include "core/json_strict.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vl::core {

namespace {

// Not part of nlohmann's exception family, hence its own catch clause below.
struct RepeatedKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("el texto JSON empieza con una marca de orden de bytes");
    // The innermost object is at the back, so {"a":{"a":1}} passes: each "a" goes into a different
    // set.
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
        case nlohmann::json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case nlohmann::json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second)
                throw RepeatedKey("clave JSON repetida: " + parsed.get<std::string>());
            break;
        default:
            break;
        }
        // Returning false would drop the value from the document.
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const RepeatedKey& e) {
        return fail(e.what());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

} // namespace vl::core
