#pragma once
// Small text helpers shared across subsystems.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mz::platform {
class RandomSource;
}

namespace mz {

// The one UTF-8 decoder, following the Unicode table of well-formed byte sequences: no overlong forms,
// no surrogates, nothing above U+10FFFF.
//
// Length in bytes of the well-formed sequence starting at text[i] (1 to 4), or, when the bytes there are
// ill-formed, the length of their maximal subpart negated (-1 to -3): the longest start of a well-formed
// sequence, which is what one U+FFFD stands for.
int utf8_sequence(std::string_view text, std::size_t i);

// Decodes the sequence starting at text[i] into `code_point`; returns its length, or 0 when it is
// ill-formed (the caller decides what to do with the bytes; utf8_sequence gives how many).
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& code_point);

bool is_valid_utf8(std::string_view text);

// `text` with each maximal subpart of an ill-formed sequence replaced by U+FFFD. Valid text comes back
// unchanged.
std::string replace_invalid_utf8(std::string_view text);

// The value of one hex digit (either case), or -1.
int hex_digit_value(char c);

// An optional single '+', then one or more ASCII digits, as an unsigned 64-bit value; nothing else
// (no blanks, no sign but the one '+', no overflow).
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

// Appends two lower-case hex digits per byte, high nibble first.
void hex_encode_lower(std::span<const std::byte> bytes, std::string& out);
std::string hex_encode_lower(std::span<const std::byte> bytes);

// Removes every control character but tab and line feed (U+0000-U+001F, U+007F, U+0080-U+009F, counted
// as characters, not bytes), then cuts at the last character boundary at or before byte 32,768 and
// appends "..." when the text was longer. Ill-formed UTF-8 becomes U+FFFD first.
std::string clamp_reason_text(std::string_view text);

// 32 random bytes as 64 lower-case hex characters (control secret, desktop token, session ids).
std::expected<std::string, std::string> random_hex_token(platform::RandomSource& random);
std::expected<std::string, std::string> random_hex_token();

// True for exactly 64 lower-case hex characters.
bool is_hex_token(std::string_view text);

} // namespace mz
