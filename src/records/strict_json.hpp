#pragma once
// A strict JSON cursor for our own readers: it sees raw number tokens, so integer widths are checked
// exactly (no detour through double), and it refuses anything that is not well-formed JSON.
// Building block of the receipt, control-request and migration-state readers; usable by other strict
// readers of this program's own files. Not thread-safe (one cursor per read); the text must outlive it.
#include "records/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mz::records {

template <class T> using ReadResult = std::expected<T, std::string>;

class StrictJsonReader {
public:
    explicit StrictJsonReader(std::string_view text)
        : m_text(text)
    {
    }

    // Skips space, tab, line feed and carriage return.
    void skip_whitespace();
    // Next byte after whitespace, or '\0' at the end.
    char peek();
    bool at_end() { return peek() == '\0' && m_pos >= m_text.size(); }
    std::size_t position() const { return m_pos; }
    std::string_view text() const { return m_text; }

    // Consumes c after whitespace or fails with "expected `c`".
    ReadResult<void> expect(char c);
    // After whitespace: consumes c and returns true when it is next.
    bool consume_if(char c);
    // Succeeds when only whitespace is left.
    ReadResult<void> expect_end();

    // A string value with escapes decoded and UTF-8 checked.
    ReadResult<std::string> read_string();
    // Integers of exact widths: no fraction, no exponent, no minus sign for unsigned ones.
    ReadResult<std::int64_t> read_int64();
    ReadResult<std::uint64_t> read_uint64();
    ReadResult<std::uint32_t> read_uint32();
    ReadResult<u128> read_uint128();
    // Any number that fits a double (integers converted to the nearest); 1e400 fails, 1e-400 reads as 0.
    ReadResult<double> read_double();
    ReadResult<bool> read_bool();
    // Consumes "null" when it is next; false otherwise (nothing consumed).
    bool consume_null();
    // Skips one well-formed value of any type (nesting limited to 128 levels).
    ReadResult<void> skip_value();

    // "invalid type: <what is next>, expected <expected>" at the current position.
    std::string invalid_type(std::string_view expected);
    // message + " at line L column C" for the current position.
    std::string error_at(std::string_view message) const;

private:
    struct NumberToken {
        std::string_view text;
        bool negative = false;
        bool integral = true; // no fraction and no exponent
    };
    ReadResult<NumberToken> read_number_token(std::string_view expected);
    ReadResult<void> skip_value_at_depth(int depth);
    ReadResult<JsonValue> read_value_at_depth(int depth);
    friend ReadResult<JsonValue> parse_json_value(std::string_view text);
    ReadResult<void> append_utf8_run(std::string& out, std::size_t end);

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Reads one JSON text into a generic value: exactly one value, whitespace around it only, nesting up to
// 128 levels. Integers keep their sign class (a minus sign gives int64, otherwise uint64); numbers with a
// fraction or exponent, and integers beyond 64 bits, become doubles. A repeated key keeps its last value.
// For code that reads a document generically and writes it back in the value form (sorted keys).
ReadResult<JsonValue> parse_json_value(std::string_view text);

} // namespace mz::records
