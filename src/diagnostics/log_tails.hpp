#pragma once
// Log tails and log ages of the diagnostics report. All readers are read-only, take no lock and never
// fail the collection: a missing or unreadable file gives an absent value.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mz::diagnostics {

// Tail limits in bytes of the file (before decoding).
inline constexpr std::size_t kLogTailBytes = 131072;
inline constexpr std::size_t kRotatedLogTailBytes = 65536;
inline constexpr std::size_t kFinalizeLogTailBytes = 16384;
inline constexpr std::size_t kJsonlTailBytes = 8192;
inline constexpr std::size_t kEventsTailBytes = 4096;

// The last `limit` bytes of the file as lossy UTF-8. When the file was cut, the partial first line is
// dropped through its line feed, provided some text follows that line feed.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::size_t limit);

// Seconds since the newest line of logs/native.log whose first word is a Unix millisecond stamp
// (above 10^12); negative for a stamp in the future.
std::optional<std::int64_t> native_log_age_seconds(const std::filesystem::path& root, std::int64_t now_ms);

// Seconds since the newest line of logs/backend.log stamped "YYYY-MM-DD HH:MM:SS,mmm" in local time,
// turned into UTC with the offset in force now. Absent without an offset or a stamped line.
std::optional<std::int64_t> backend_log_age_seconds(const std::filesystem::path& root, std::int64_t now_ms,
    std::optional<std::int64_t> utc_offset_ms);

// external-capture/sessions/*/finalize.log with the greatest last-write time (the first listed wins a tie).
std::optional<std::filesystem::path> find_newest_finalize_log(const std::filesystem::path& root);

// Days from 1970-01-01 to the proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The signed decimal in bytes [first, end) of `text`; absent when the range is not on character
// boundaries, is empty, is a lone sign or holds anything but an optional sign and ASCII digits.
std::optional<std::int64_t> parse_decimal_slice(std::string_view text, std::size_t first, std::size_t end);

} // namespace mz::diagnostics
