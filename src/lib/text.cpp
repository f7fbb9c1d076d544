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

std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& code_point)
{
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size())
        return 0;
    code_point = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return len;
}

std::string replace_invalid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        auto len = utf8_decode(text, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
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
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string clamp_reason_text(std::string_view text)
{
    constexpr std::size_t kLimit = 32768;
    std::string out;
    out.reserve(std::min(text.size(), kLimit + 3));
    std::size_t i = 0;
    bool cut = false;
    while (i < text.size()) {
        char32_t cp = 0;
        auto len = utf8_decode(text, i, cp);
        std::size_t take = len == 0 ? 1 : len;
        auto c = static_cast<unsigned char>(text[i]);
        bool control = (len == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F))
            || (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        if (!control) {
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
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace mz
