/*
 * Implements StrictJsonReader, a cursor that moves m_pos through one JSON text held as a
 * string_view, and parse_json_value, which builds a generic JsonValue from it. Each read method
 * first calls peek to skip whitespace. On success it consumes exactly one token; on failure it
 * returns a message that error_at places at the current position. Numbers pass through
 * read_number_token, which checks the grammar and returns the raw slice; the width-specific
 * readers then convert that slice with from_chars or digit by digit. Strings are copied in plain
 * runs checked as UTF-8, and escapes, surrogate pairs included, are decoded to UTF-8. Skipping and
 * building values recurse once per container level, with a depth cap.
 */
#include "records/strict_json.hpp"

#include "lib/json_input.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace mz::records {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int hex_value(char c)
{
    return hex_digit_value(c);
}

// Chooses one to four bytes by the range of the code point. For example, 0xE9 is below 0x800, so
// it becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. read_string rejects lone
// surrogates and combines pairs into at most 0x10FFFF before calling this.
void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

} // namespace

void StrictJsonReader::skip_whitespace()
{
    while (m_pos < m_text.size()) {
        char c = m_text[m_pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        ++m_pos;
    }
}

// A NUL byte inside the text also peeks as '\0'. at_end tells it apart from the true end by
// comparing the position with the text size.
char StrictJsonReader::peek()
{
    skip_whitespace();
    return m_pos < m_text.size() ? m_text[m_pos] : '\0';
}

std::string StrictJsonReader::error_at(std::string_view message) const
{
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
        if (m_text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Names the kind of the next value from its first byte only, so the message describes what was
// found without reading that value.
std::string StrictJsonReader::invalid_type(std::string_view expected)
{
    std::string found;
    switch (peek()) {
    case '{': found = "map"; break;
    case '[': found = "sequence"; break;
    case '"': found = "string"; break;
    case 't':
    case 'f': found = "boolean"; break;
    case 'n': found = "null"; break;
    case '\0': return error_at("EOF while parsing a value");
    default:
        // m_pos is in range here because peek returned a byte other than '\0'.
        if (is_digit(m_text[m_pos]) || m_text[m_pos] == '-')
            found = "number";
        else
            return error_at("expected value");
    }
    return error_at("invalid type: " + found + ", expected " + std::string(expected));
}

ReadResult<void> StrictJsonReader::expect(char c)
{
    if (peek() != c)
        return std::unexpected(error_at(std::string("expected `") + c + "`"));
    ++m_pos;
    return {};
}

bool StrictJsonReader::consume_if(char c)
{
    if (peek() != c)
        return false;
    ++m_pos;
    return true;
}

ReadResult<void> StrictJsonReader::expect_end()
{
    skip_whitespace();
    if (m_pos != m_text.size())
        return std::unexpected(error_at("trailing characters"));
    return {};
}

// Checks the bytes from m_pos up to end and then appends the whole run with one append. On an
// invalid sequence, m_pos is moved to the offending byte so that the error position points at it,
// and nothing is appended.
ReadResult<void> StrictJsonReader::append_utf8_run(std::string& out, std::size_t end)
{
    std::size_t i = m_pos;
    while (i < end) {
        // ASCII passes without the table.
        if (static_cast<unsigned char>(m_text[i]) < 0x80) {
            ++i;
            continue;
        }
        // The view is cut at end so that a multibyte sequence cannot take in the quote, backslash
        // or control byte that stopped the run. A non-positive length counts as invalid.
        int length = utf8_sequence(std::string_view(m_text).substr(0, end), i);
        if (length <= 0) {
            m_pos = i;
            return std::unexpected(error_at("invalid unicode code point"));
        }
        i += std::size_t(length);
    }
    out.append(m_text, m_pos, end - m_pos);
    m_pos = end;
    return {};
}

// Alternates between a plain run and one escape until the closing quote. The opening quote is
// checked first, so a non-string value gets an invalid_type message rather than a string error.
ReadResult<std::string> StrictJsonReader::read_string()
{
    if (peek() != '"')
        return std::unexpected(invalid_type("a string"));
    ++m_pos;
    std::string out;
    while (true) {
        // Copy the plain run up to the next quote, backslash or control byte in one go.
        std::size_t run_end = m_pos;
        while (run_end < m_text.size()) {
            auto c = static_cast<unsigned char>(m_text[run_end]);
            // Bytes at 0x80 and above stay in the run and are checked by append_utf8_run. Raw
            // control bytes stop the run and are refused below, as JSON requires them to be
            // escaped.
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++run_end;
        }
        if (auto ok = append_utf8_run(out, run_end); !ok)
            return std::unexpected(ok.error());
        // The run reached the end of the text without a closing quote, for example in "abc.
        if (m_pos >= m_text.size())
            return std::unexpected(error_at("EOF while parsing a string"));
        char c = m_text[m_pos];
        if (c == '"') {
            ++m_pos;
            return out;
        }
        if (c != '\\')
            return std::unexpected(error_at("control character (\\u0000-\\u001F) found while parsing a string"));
        ++m_pos;
        if (m_pos >= m_text.size())
            return std::unexpected(error_at("EOF while parsing a string"));
        char escape = m_text[m_pos++];
        switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            // Returns -1 when fewer than four bytes remain or any of them is not a hex digit.
            // m_pos advances only on success, so the error points at the start of the digits.
            auto read_hex4 = [&]() -> int {
                if (m_text.size() - m_pos < 4)
                    return -1;
                int value = 0;
                for (int i = 0; i < 4; ++i) {
                    int digit = hex_value(m_text[m_pos + std::size_t(i)]);
                    if (digit < 0)
                        return -1;
                    value = value * 16 + digit;
                }
                m_pos += 4;
                return value;
            };
            int unit = read_hex4();
            if (unit < 0)
                return std::unexpected(error_at("invalid escape"));
            std::uint32_t cp = std::uint32_t(unit);
            // A low surrogate cannot begin a pair, so one written on its own is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return std::unexpected(error_at("lone trailing surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (m_text.substr(m_pos, 2) != "\\u")
                    return std::unexpected(error_at("lone leading surrogate in hex escape"));
                m_pos += 2;
                int low = read_hex4();
                if (low < 0)
                    return std::unexpected(error_at("invalid escape"));
                if (low < 0xDC00 || low > 0xDFFF)
                    return std::unexpected(error_at("lone leading surrogate in hex escape"));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (std::uint32_t(low) - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default: return std::unexpected(error_at("invalid escape"));
        }
    }
}

// Checks the JSON number grammar without converting anything. It returns the slice together with a
// sign flag and an integral flag, and leaves m_pos after the token.
ReadResult<StrictJsonReader::NumberToken> StrictJsonReader::read_number_token(std::string_view expected)
{
    char first = peek();
    if (!is_digit(first) && first != '-')
        return std::unexpected(invalid_type(expected));
    NumberToken token;
    std::size_t start = m_pos;
    auto digits = [&] {
        std::size_t from = m_pos;
        while (m_pos < m_text.size() && is_digit(m_text[m_pos]))
            ++m_pos;
        return m_pos - from;
    };
    // Indexing is in range because peek returned a digit or '-'.
    if (m_text[m_pos] == '-') {
        token.negative = true;
        ++m_pos;
    }
    // After an optional minus sign a digit is required, so "-" alone or "-x" fails with "invalid
    // number".
    if (m_pos < m_text.size() && m_text[m_pos] == '0') {
        ++m_pos; // a leading zero stands alone; a digit after it fails at the caller's next token
    } else if (digits() == 0) {
        return std::unexpected(error_at("invalid number"));
    }
    // A fraction needs at least one digit, so "1." fails while "1.0" passes and clears integral.
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
        ++m_pos;
        token.integral = false;
        if (digits() == 0)
            return std::unexpected(error_at("invalid number"));
    }
    // The exponent sign is optional but its digits are not, so "1e" fails and "1e+5" passes. Any
    // exponent clears integral, so "1e2" is refused by the integer readers even though its value
    // is whole.
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        ++m_pos;
        token.integral = false;
        if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            ++m_pos;
        if (digits() == 0)
            return std::unexpected(error_at("invalid number"));
    }
    token.text = m_text.substr(start, m_pos - start);
    return token;
}

namespace {
std::string describe(std::string_view kind, std::string_view token, std::string_view expected)
{
    return std::string(kind) + " `" + std::string(token) + "`, expected " + std::string(expected);
}
} // namespace

// from_chars reports out of range beyond the int64 limits. For example, 9223372036854775808 fails,
// while -9223372036854775808 reads.
ReadResult<std::int64_t> StrictJsonReader::read_int64()
{
    auto token = read_number_token("i64");
    if (!token)
        return std::unexpected(token.error());
    if (!token->integral)
        return std::unexpected(error_at(describe("invalid type: floating point", token->text, "i64")));
    std::int64_t value = 0;
    auto result = std::from_chars(token->text.data(), token->text.data() + token->text.size(), value);
    if (result.ec != std::errc {})
        return std::unexpected(error_at(describe("invalid value: integer", token->text, "i64")));
    return value;
}

// The negative flag refuses every token with a minus sign, "-0" included. from_chars reports
// 18446744073709551616 as out of range.
ReadResult<std::uint64_t> StrictJsonReader::read_uint64()
{
    auto token = read_number_token("u64");
    if (!token)
        return std::unexpected(token.error());
    if (!token->integral)
        return std::unexpected(error_at(describe("invalid type: floating point", token->text, "u64")));
    std::uint64_t value = 0;
    auto result = std::from_chars(token->text.data(), token->text.data() + token->text.size(), value);
    if (token->negative || result.ec != std::errc {})
        return std::unexpected(error_at(describe("invalid value: integer", token->text, "u64")));
    return value;
}

// Reads the token as a u64 first, so the grammar and sign rules are shared, and then checks the
// narrower range. For example, 4294967296 fails with a u32 message.
ReadResult<std::uint32_t> StrictJsonReader::read_uint32()
{
    auto start = m_pos;
    auto value = read_uint64();
    if (!value)
        return std::unexpected(value.error());
    if (*value > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(error_at(describe("invalid value: integer", m_text.substr(start, m_pos - start), "u32")));
    return std::uint32_t(*value);
}

// Accumulates digit by digit because from_chars is not used for this type here. Since the token is
// non-negative and integral, it holds only digits.
ReadResult<u128> StrictJsonReader::read_uint128()
{
    auto token = read_number_token("u128");
    if (!token)
        return std::unexpected(token.error());
    if (token->negative || !token->integral)
        return std::unexpected(error_at(describe("invalid value: number", token->text, "u128")));
    constexpr u128 kMax = std::numeric_limits<u128>::max();
    u128 value = 0;
    for (char c : token->text) {
        unsigned digit = unsigned(c - '0');
        // This is the test for value * 10 + digit > kMax, rearranged so that it cannot overflow.
        if (value > (kMax - digit) / 10)
            return std::unexpected(error_at(describe("invalid value: number", token->text, "u128")));
        value = value * 10 + digit;
    }
    return value;
}

// Accepts any grammatically valid number. Integral tokens are converted to the nearest double as
// well.
ReadResult<double> StrictJsonReader::read_double()
{
    auto token = read_number_token("f64");
    if (!token)
        return std::unexpected(token.error());
    std::string_view text = token->text;
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc {} && std::isfinite(value))
        return value;
    // Only an out-of-range result goes on to the overflow or underflow decision; any other
    // conversion failure is reported as invalid.
    if (result.ec != std::errc::result_out_of_range && result.ec != std::errc {})
        return std::unexpected(error_at("invalid number"));
    // Out of range: an overflow fails; an underflow reads as zero. The magnitude's decimal exponent
    // decides which: the position of the first significant digit plus the written exponent.
    std::string_view body = token->negative ? text.substr(1) : text;
    auto e_pos = body.find_first_of("eE");
    long long exponent = 0;
    if (e_pos != std::string_view::npos) {
        std::string_view exp_text = body.substr(e_pos + 1);
        if (!exp_text.empty() && exp_text.front() == '+')
            exp_text.remove_prefix(1);
        auto r = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
        // An exponent too long for long long saturates according to its sign, which is enough to
        // decide overflow against underflow.
        if (r.ec != std::errc {})
            exponent = exp_text.front() == '-' ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
        // Bounded so that adding the digits' position below cannot overflow.
        exponent = std::clamp<long long>(exponent, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        body = body.substr(0, e_pos);
    }
    auto dot = body.find('.');
    std::string_view int_part = body.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view {} : body.substr(dot + 1);
    long long magnitude;
    auto first_int = int_part.find_first_not_of('0');
    if (first_int != std::string_view::npos) {
        magnitude = exponent + (long long)(int_part.size() - first_int);
    } else {
        auto first_frac = frac_part.find_first_not_of('0');
        if (first_frac == std::string_view::npos)
            return token->negative ? -0.0 : 0.0;
        magnitude = exponent - (long long)first_frac;
    }
    // magnitude counts decimal places before the first significant digit. When it is positive, the
    // value is at least 1, so out of range means overflow. For example, 1e400 gives 400 + 1 = 401,
    // which fails. Otherwise the value is below 1 and underflowed: 0.0001e-400 gives -400 - 3 =
    // -403 and reads as a zero keeping the sign of the token.
    if (magnitude > 0)
        return std::unexpected(error_at("number out of range"));
    return token->negative ? -0.0 : 0.0;
}

// The literal must match in full, so "tru" fails with an invalid_type message. Bytes after a match
// are left for the next token to refuse.
ReadResult<bool> StrictJsonReader::read_bool()
{
    char c = peek();
    if (c == 't' && m_text.substr(m_pos, 4) == "true") {
        m_pos += 4;
        return true;
    }
    if (c == 'f' && m_text.substr(m_pos, 5) == "false") {
        m_pos += 5;
        return false;
    }
    return std::unexpected(invalid_type("a boolean"));
}

// Whitespace before the token is skipped even when false is returned, because peek advances over
// it.
bool StrictJsonReader::consume_null()
{
    if (peek() == 'n' && m_text.substr(m_pos, 4) == "null") {
        m_pos += 4;
        return true;
    }
    return false;
}

ReadResult<void> StrictJsonReader::skip_value()
{
    return skip_value_at_depth(0);
}

// depth counts the containers already entered. The cap is checked before a '{' or '[' is consumed,
// so scalars at the limit still pass.
ReadResult<void> StrictJsonReader::skip_value_at_depth(int depth)
{
    if (depth >= kMaxJsonNesting && (peek() == '{' || peek() == '['))
        return std::unexpected(error_at("recursion limit exceeded"));
    switch (peek()) {
    case '{': {
        ++m_pos;
        if (consume_if('}'))
            return {};
        // Every member needs a string key, a colon and a value. A trailing comma, as in {"a":1,},
        // fails because read_string then finds '}'.
        do {
            if (auto key = read_string(); !key)
                return std::unexpected(key.error());
            if (auto colon = expect(':'); !colon)
                return colon;
            if (auto value = skip_value_at_depth(depth + 1); !value)
                return value;
        } while (consume_if(','));
        return expect('}');
    }
    case '[': {
        ++m_pos;
        if (consume_if(']'))
            return {};
        do {
            if (auto value = skip_value_at_depth(depth + 1); !value)
                return value;
        } while (consume_if(','));
        return expect(']');
    }
    case '"': {
        auto text = read_string();
        if (!text)
            return std::unexpected(text.error());
        return {};
    }
    case 't':
    case 'f': {
        auto value = read_bool();
        if (!value)
            return std::unexpected(value.error());
        return {};
    }
    // Anything starting with 'n' other than null, such as "nul", is refused here.
    case 'n':
        if (consume_null())
            return {};
        return std::unexpected(error_at("expected value"));
    // Every other first byte is tried as a number. read_number_token turns anything that is not a
    // number into an invalid_type message.
    default: {
        auto token = read_number_token("a value");
        if (!token)
            return std::unexpected(token.error());
        return {};
    }
    }
}

// Follows the same grammar and depth rule as skip_value_at_depth, but builds a JsonValue for each
// level.
ReadResult<JsonValue> StrictJsonReader::read_value_at_depth(int depth)
{
    if (depth >= kMaxJsonNesting && (peek() == '{' || peek() == '['))
        return std::unexpected(error_at("recursion limit exceeded"));
    switch (peek()) {
    case '{': {
        ++m_pos;
        JsonValue object = JsonValue::object();
        if (consume_if('}'))
            return object;
        do {
            auto key = read_string();
            if (!key)
                return std::unexpected(key.error());
            if (auto colon = expect(':'); !colon)
                return std::unexpected(colon.error());
            auto member = read_value_at_depth(depth + 1);
            if (!member)
                return member;
            object.set(std::move(*key), std::move(*member));
        } while (consume_if(','));
        if (auto close = expect('}'); !close)
            return std::unexpected(close.error());
        return object;
    }
    case '[': {
        ++m_pos;
        JsonValue::Array items;
        if (!consume_if(']')) {
            do {
                auto item = read_value_at_depth(depth + 1);
                if (!item)
                    return item;
                items.push_back(std::move(*item));
            } while (consume_if(','));
            if (auto close = expect(']'); !close)
                return std::unexpected(close.error());
        }
        return JsonValue::array(std::move(items));
    }
    case '"': {
        auto text = read_string();
        if (!text)
            return std::unexpected(text.error());
        return JsonValue::string(std::move(*text));
    }
    case 't':
    case 'f': {
        auto value = read_bool();
        if (!value)
            return std::unexpected(value.error());
        return JsonValue::boolean(*value);
    }
    case 'n':
        if (consume_null())
            return JsonValue::null();
        return std::unexpected(error_at("expected value"));
    // An integral token is tried as a 64-bit integer first, chosen by its sign. A fraction, an
    // exponent or a value out of range falls through to read_double.
    default: {
        std::size_t start = m_pos;
        auto token = read_number_token("a value");
        if (!token)
            return std::unexpected(token.error());
        if (token->integral) {
            auto first = token->text.data();
            auto last = first + token->text.size();
            if (token->negative) {
                std::int64_t value = 0;
                // "-0" is the zero every other writer spells "0": it reads as that, so it reads back the same.
                if (std::from_chars(first, last, value).ec == std::errc {})
                    return value == 0 ? JsonValue::uint64(0) : JsonValue::int64(value);
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc {})
                    return JsonValue::uint64(value);
            }
        }
        // Rewinds so that read_double tokenises the same number again. For example,
        // 18446744073709551616 is too large for a u64 and becomes a float64.
        m_pos = start;
        auto value = read_double();
        if (!value)
            return std::unexpected(value.error());
        return JsonValue::float64(*value);
    }
    }
}

// Reads from depth 0 and then requires the end of the text, so "1 2" fails with "trailing
// characters" after the first value.
ReadResult<JsonValue> parse_json_value(std::string_view text)
{
    StrictJsonReader reader(text);
    auto value = reader.read_value_at_depth(0);
    if (!value)
        return value;
    if (auto end = reader.expect_end(); !end)
        return std::unexpected(end.error());
    return value;
}

} // namespace mz::records
