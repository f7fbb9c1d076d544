/*
 * Small text helpers for the diagnostics: lossy UTF-8 repair, and recognition and trimming of
 * Unicode white space by its UTF-8 bytes. They also give strict signed and unsigned decimal
 * parsing, and split text into lines returned last first as views into the input.
 */
#include "diagnostics/diag_text.hpp"

#include "lib/text.hpp"

#include <charconv>

namespace mz::diagnostics {

std::string utf8_lossy(std::string_view bytes)
{
    return replace_invalid_utf8(bytes);
}

std::size_t unicode_whitespace_length(std::string_view t)
{
    if (t.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(t[0]);
    // Tab through carriage return, and space, are the one-byte white space characters.
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20)
        return 1;
    // Reads past the end give 0, which matches no pattern, so a cut-off sequence is never counted.
    auto at = [&](std::size_t k) { return k < t.size() ? static_cast<unsigned char>(t[k]) : 0u; };
    // C2 85 is U+0085 and C2 A0 is U+00A0.
    if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0))
        return 2;
    if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) // U+1680
        return 3;
    if (b0 == 0xE2 && at(1) == 0x80) {
        const auto b2 = at(2);
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) // U+2000..200A, 2028, 2029, 202F
            return 3;
    }
    if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) // U+205F
        return 3;
    if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) // U+3000
        return 3;
    return 0;
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    while (auto n = unicode_whitespace_length(text))
        text.remove_prefix(n);
    // From the end: white space is at most three bytes, so try each width.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        // A trailing U+3000 (E3 80 80) fails at widths 1 and 2, whose tails start with a
        // continuation byte, and matches at width 3.
        for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
            auto tail = text.substr(text.size() - width);
            if (unicode_whitespace_length(tail) == width) {
                text.remove_suffix(width);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::optional<std::int64_t> parse_int64_text(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Rejects an empty text, a lone sign, a second sign and any space.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Parse the magnitude unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    // A magnitude above the unsigned 64-bit range gives result_out_of_range and fails here.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr std::uint64_t kMax = 9223372036854775807ull;
    if (negative) {
        if (magnitude > kMax + 1)
            return std::nullopt;
        // For "-9223372036854775808" the magnitude is kMax + 1, which cannot be negated as int64,
        // so INT64_MIN is returned directly.
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_uint64_text(std::string_view text)
{
    return parse_plus_decimal_u64(text);
}

std::vector<std::string_view> lines_newest_first(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Stopping at start == size means a text ending in a line feed adds no empty last line:
    // "a\nb\r\n" gives b then a.
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        auto end = lf == std::string_view::npos ? text.size() : lf;
        auto line = text.substr(start, end - start);
        // A carriage return is dropped only before a line feed, so a last line "x\r" keeps it.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    // The views point into text, which must outlive the result.
    return { lines.rbegin(), lines.rend() };
}

} // namespace mz::diagnostics
