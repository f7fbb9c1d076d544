#pragma once
// The one way this program parses JSON that comes from outside it (the page's bridge messages,
// companion lines, update feeds, stored files). Nesting is limited while parsing: a value nested
// deeper than kMaxJsonNesting is refused before it is built, because copying, comparing and dumping a
// parsed value recurse once per level and 100,000 levels overflow the stack.
// Thread-safe (no shared state).
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mz {

// Deepest nesting of arrays and objects accepted from outside; also the strict readers' limit.
inline constexpr int kMaxJsonNesting = 128;

enum class JsonInputError {
    Malformed, // not one well-formed JSON text (ill-formed UTF-8 in a string included)
    TooDeep, // arrays and objects nested deeper than kMaxJsonNesting
};

// "malformed JSON" or "JSON nested deeper than 128 levels": never quotes the input.
std::string json_input_error_text(JsonInputError error);

// One JSON text, whitespace around it only.
std::expected<nlohmann::json, JsonInputError> parse_outside_json(std::string_view text);

} // namespace mz
