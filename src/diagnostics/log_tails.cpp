/*
 * Reads the ends of log files and turns their newest timestamped lines into ages in seconds,
 * together with the parsing helpers behind them. read_file_tail is the shared reader. Each age
 * function takes the last kLogTailBytes of its log, walks the lines newest first and stops at the
 * first line whose stamp parses. The backend stamp is local wall-clock time: parse_decimal_slice
 * reads its fields, and days_from_civil plus the caller's UTC offset place it against now. Every
 * failure gives an absent value, never an error.
 */
#include "diagnostics/log_tails.hpp"

#include "diagnostics/diag_fs.hpp"
#include "diagnostics/diag_text.hpp"

namespace mz::diagnostics {

namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx. Any other byte, and the very end of the
// text, starts a character. A position past the end is not a boundary.
bool is_char_boundary(std::string_view text, std::size_t pos)
{
    if (pos == text.size())
        return true;
    if (pos > text.size())
        return false;
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

struct LocalStamp {
    std::int64_t year, month, day, hour, minute, second, millis;
};

// "YYYY-MM-DD HH:MM:SS,mmm" at the start of the line, within the allowed ranges.
std::optional<LocalStamp> parse_backend_stamp(std::string_view line)
{
    // The separators are checked before any digits are parsed. The pos < size test keeps short
    // lines from being indexed out of range.
    auto byte_is = [&](std::size_t pos, char c) { return pos < line.size() && line[pos] == c; };
    if (!byte_is(4, '-') || !byte_is(7, '-') || !byte_is(10, ' ') || !byte_is(13, ':') || !byte_is(16, ':') || !byte_is(19, ','))
        return std::nullopt;
    auto year = parse_decimal_slice(line, 0, 4);
    auto month = parse_decimal_slice(line, 5, 7);
    auto day = parse_decimal_slice(line, 8, 10);
    auto hour = parse_decimal_slice(line, 11, 13);
    auto minute = parse_decimal_slice(line, 14, 16);
    auto second = parse_decimal_slice(line, 17, 19);
    auto millis = parse_decimal_slice(line, 20, 23);
    if (!year || !month || !day || !hour || !minute || !second || !millis)
        return std::nullopt;
    // Each field is checked against its own range alone. A second of 60 is accepted.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59
        || *second < 0 || *second > 60 || *millis < 0 || *millis > 999)
        return std::nullopt;
    return LocalStamp { *year, *month, *day, *hour, *minute, *second, *millis };
}

std::string_view first_word(std::string_view line)
{
    // Skips leading whitespace of any Unicode kind, then takes bytes up to the next whitespace.
    // Example: "  1700000000000 INFO" gives "1700000000000".
    while (auto n = unicode_whitespace_length(line))
        line.remove_prefix(n);
    std::size_t end = 0;
    while (end < line.size() && unicode_whitespace_length(line.substr(end)) == 0)
        ++end;
    return line.substr(0, end);
}

} // namespace

std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::size_t limit)
{
    auto end = read_file_end(path, limit);
    if (!end)
        return std::nullopt;
    // A length above the limit means only the last limit bytes came back, so the first line is
    // probably partial.
    const bool cut = end->length > limit;
    std::string text = utf8_lossy(end->bytes);
    if (cut) {
        auto lf = text.find('\n');
        // The cut is skipped when the only line feed is the last byte, so a tail that holds a
        // single partial line is not emptied.
        if (lf != std::string::npos && lf + 1 < text.size())
            text.erase(0, lf + 1);
    }
    return text;
}

std::optional<std::int64_t> native_log_age_seconds(const std::filesystem::path& root, std::int64_t now_ms)
{
    auto tail = read_file_tail(root / "logs" / "native.log", kLogTailBytes);
    if (!tail)
        return std::nullopt;
    for (auto line : lines_newest_first(*tail)) {
        auto word = first_word(line);
        if (word.empty())
            continue;
        auto stamp = parse_int64_text(word);
        // Only values above 10^12 count as millisecond stamps, which keeps second-based stamps and
        // small numbers out.
        if (!stamp || *stamp <= 1'000'000'000'000)
            continue;
        // Integer division truncates toward zero. With now 1700000005999 and stamp 1700000000000
        // the age is 5; a stamp 1500 ms in the future gives -1.
        return (now_ms - *stamp) / 1000;
    }
    return std::nullopt;
}

std::optional<std::int64_t> backend_log_age_seconds(const std::filesystem::path& root, std::int64_t now_ms,
    std::optional<std::int64_t> utc_offset_ms)
{
    auto tail = read_file_tail(root / "logs" / "backend.log", kLogTailBytes);
    if (!tail)
        return std::nullopt;
    for (auto line : lines_newest_first(*tail)) {
        auto s = parse_backend_stamp(line);
        if (!s)
            continue;
        // The newest stamped line has been found but cannot be placed without an offset, so older
        // lines are not tried.
        if (!utc_offset_ms)
            return std::nullopt;
        // Builds the stamp's milliseconds as if the local time were UTC; adding the offset to now
        // puts both values on the same local scale. Example: offset 3600000, now 1700000000000,
        // stamp worth 1700003590000 gives (1700003600000 - 1700003590000) / 1000 = 10.
        const std::int64_t local = ((days_from_civil(s->year, s->month, s->day) * 24 + s->hour) * 60 + s->minute) * 60000
            + s->second * 1000 + s->millis;
        return (now_ms + *utc_offset_ms - local) / 1000;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_newest_finalize_log(const std::filesystem::path& root)
{
    auto entries = list_folder(root / "external-capture" / "sessions");
    if (!entries)
        return std::nullopt;
    std::optional<std::filesystem::path> newest;
    std::int64_t newest_ns = 0;
    for (const auto& entry : *entries) {
        auto candidate = entry.path / "finalize.log";
        auto facts = file_facts(candidate);
        if (!facts)
            continue;
        // A strictly greater time is needed to replace the current pick, so on a tie the first
        // listed entry stays. The starting newest_ns of 0 is never compared, because !newest
        // covers the first hit.
        if (!newest || facts->modified_ns > newest_ns) {
            newest = std::move(candidate);
            newest_ns = facts->modified_ns;
        }
    }
    return newest;
}

// Shifts each year to begin in March so that the leap day falls last, and counts in 400-year eras
// of 146097 days; the floor division handles negative years. Example 1970-01-01: y=1969, era 4,
// yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    if (m <= 2)
        y -= 1;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_decimal_slice(std::string_view text, std::size_t first, std::size_t end)
{
    // Both ends must fall on character boundaries, so the slice never splits a multibyte
    // character. An end past the text fails the same test, and a first past the text fails through
    // first <= end. A lone sign is rejected here, before parse_int64_text sees it.
    if (end < first || !is_char_boundary(text, first) || !is_char_boundary(text, end))
        return std::nullopt;
    auto slice = text.substr(first, end - first);
    if (slice.empty() || slice == "+" || slice == "-")
        return std::nullopt;
    return parse_int64_text(slice);
}

} // namespace mz::diagnostics
