/*
 * Provides byte-level UTF-8 checking and repair, hex encoding, decimal parsing and random token
 * helpers. utf8_sequence is the single place that validates a sequence. utf8_decode,
 * is_valid_utf8, replace_invalid_utf8 and clamp_reason_text all step through text by the lengths
 * it returns, so they agree on where characters begin and what counts as ill-formed.
 * random_hex_token draws 32 bytes from a RandomSource and hex-encodes them, and is_hex_token
 * accepts exactly that shape.
 */
#include "lib/text.hpp"

#include "platform/random/random.hpp"

#include <array>
#include <charconv>

namespace mz {

void hex_encode_lower(std::span<const std::byte> bytes, std::string& out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (auto b : bytes) {
        auto v = std::to_integer<unsigned>(b);
        // High nibble first: byte 0x3A gives "3a".
        out += kDigits[v >> 4];
        out += kDigits[v & 0xF];
    }
}

std::string hex_encode_lower(std::span<const std::byte> bytes)
{
    std::string out;
    hex_encode_lower(bytes, out);
    return out;
}

int utf8_sequence(std::string_view text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return 1;
    // The lead byte fixes the length and the range of the second byte; later bytes are 80..BF.
    int need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0; // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return -1; // 80..C1, F5..FF never start a sequence
    }
    for (int k = 1; k <= need; ++k) {
        // Running out of text counts as ill-formed; -k covers the lead byte plus the k-1 valid
        // continuation bytes seen so far, so E2 82 at the end gives -2.
        if (i + k >= text.size())
            return -k;
        const auto b = static_cast<unsigned char>(text[i + k]);
        // Only the first continuation byte has a narrowed range. E0 9F fails because E0 needs
        // A0..BF there, giving -1.
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
            return -k;
    }
    return need + 1;
}

std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& code_point)
{
    const int len = utf8_sequence(text, i);
    if (len <= 0)
        return 0;
    auto b = [&](int k) { return char32_t(static_cast<unsigned char>(text[i + k])); };
    switch (len) {
    case 1: code_point = b(0); break;
    // Example: C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
    case 2: code_point = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: code_point = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: code_point = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    return std::size_t(len);
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const int len = utf8_sequence(text, i);
        if (len <= 0)
            return false;
        i += std::size_t(len);
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text)
{
    // Valid input is copied without a second, byte-by-byte pass.
    if (is_valid_utf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const int len = utf8_sequence(text, i);
        if (len > 0) {
            out.append(text.substr(i, std::size_t(len)));
            i += std::size_t(len);
        } else {
            out += "\xEF\xBF\xBD";
            // Skips the whole maximal subpart, so E2 82 41 becomes U+FFFD then "A": one
            // replacement for two bytes.
            i += std::size_t(-len);
        }
    }
    return out;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // After one optional '+', only digits remain, so from_chars can fail only on overflow, for
    // example 18446744073709551616.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string clamp_reason_text(std::string_view raw)
{
    constexpr std::size_t kLimit = 32768;
    const std::string replaced = replace_invalid_utf8(raw);
    const std::string_view text = replaced;
    std::string out;
    // The three extra bytes leave room for the "..." suffix.
    out.reserve(std::min(text.size(), kLimit + 3));
    std::size_t i = 0;
    bool cut = false;
    while (i < text.size()) {
        char32_t cp = 0;
        // replace_invalid_utf8 leaves only well-formed sequences, so take is at least 1 and the
        // loop always advances.
        const std::size_t take = utf8_decode(text, i, cp); // never 0 once replaced
        // Tests decoded code points, so the two-byte C1 controls C2 80..C2 9F are dropped whole.
        const bool control = (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
        if (!control) {
            // Stops at the first kept character that would pass 32,768 bytes, so a multi-byte
            // character is never split; dropped controls do not count toward the limit.
            if (out.size() + take > kLimit) {
                cut = true;
                break;
            }
            out.append(text.substr(i, take));
        }
        i += take;
    }
    if (cut)
        out += "...";
    return out;
}

std::expected<std::string, std::string> random_hex_token(platform::RandomSource& random)
{
    std::array<std::byte, 32> bytes {};
    // A failing source's error text is passed through unchanged.
    if (auto filled = random.fill(bytes); !filled)
        return std::unexpected(filled.error());
    return hex_encode_lower(bytes);
}

std::expected<std::string, std::string> random_hex_token()
{
    return random_hex_token(platform::system_random());
}

bool is_hex_token(std::string_view text)
{
    // Upper-case digits are rejected, matching what hex_encode_lower produces.
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace mz
