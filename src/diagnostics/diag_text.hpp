#pragma once
// Text helpers of the diagnostics readers: lossy UTF-8, Unicode white space, strict decimal parsing and
// the line walk used by the log-age and turn-log readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::diagnostics {

// Valid UTF-8: every ill-formed sequence replaced by U+FFFD, one per maximal subpart.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters from both ends (the text is UTF-8; other bytes are kept).
std::string_view trim_unicode_whitespace(std::string_view text);

// Length in bytes of the White_Space character at the start of `text`, or 0.
std::size_t unicode_whitespace_length(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parse_int64_text(std::string_view text);
// An optional "+" and one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_uint64_text(std::string_view text);

// The lines of `text`, last first. A line ends at a line feed, which does not belong to it, nor does a
// carriage return just before it; a last line without a line feed counts (an empty text has none).
std::vector<std::string_view> lines_newest_first(std::string_view text);

} // namespace mz::diagnostics
