#include "lib/json_input.hpp"

namespace mz {
namespace {

struct TooDeep { };

} // namespace

std::string json_input_error_text(JsonInputError error)
{
    if (error == JsonInputError::TooDeep)
        return "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    return "malformed JSON";
}

std::expected<nlohmann::json, JsonInputError> parse_outside_json(std::string_view text)
{
    using nlohmann::json;
    // The callback sees each array or object start at the depth of its container; throwing stops the
    // parse there, before anything deeper is read.
    auto limit = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= kMaxJsonNesting)
            throw TooDeep {};
        return true;
    };
    try {
        auto value = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
        if (value.is_discarded())
            return std::unexpected(JsonInputError::Malformed);
        return value;
    } catch (const TooDeep&) {
        return std::unexpected(JsonInputError::TooDeep);
    }
}

} // namespace mz
