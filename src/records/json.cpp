/*
 * Produces JSON text: decimal text for 128-bit integers, a number formatter for doubles, a string
 * escaper that repairs bad UTF-8, the streaming JsonWriter, and object access and serialization
 * for JsonValue. JsonWriter keeps one has-items flag per open container in m_has_items, plus an
 * after-key flag. Every value method first calls before_value, which emits the comma and, in
 * pretty layout, the newline and indent. Callers therefore have to balance each begin with its end
 * and follow each key with exactly one value. write_json walks a JsonValue recursively through the
 * same writer calls.
 */
#include "records/json.hpp"

#include "lib/text.hpp"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>

namespace mz::records {

// Collects digits least significant first, then reverses them. 40 bytes hold the 39 digits of the
// largest 128-bit value, and the do-while writes "0" for zero.
std::string u128_to_string(u128 value)
{
    char digits[40];
    int n = 0;
    do {
        digits[n++] = char('0' + int(value % 10));
        value /= 10;
    } while (value != 0);
    std::string out;
    out.reserve(std::size_t(n));
    while (n > 0)
        out.push_back(digits[--n]);
    return out;
}

void append_json_double(std::string& out, double value)
{
    // NaN and infinities have no JSON number form and are written as null, while zero keeps its
    // sign.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // to_chars gives the shortest round-trip digits; we lay them out ourselves:
    // plain decimal while the exponent is small, otherwise d.ddde±x without a plus sign or padding.
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(result.ptr - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // Skips a '+' after 'e', because from_chars accepts only a leading '-' when reading the
    // exponent.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits.push_back(c);
    int length = int(digits.size());
    int k = exponent - (length - 1); // value = digits * 10^k
    int kk = length + k; // 10^(kk-1) <= value < 10^kk
    // Whole numbers up to 16 digits: 100.0 comes as "1e+02", so digits is "1", k = 2 and kk = 3,
    // giving "1" + "00" + ".0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(std::size_t(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, std::size_t(kk));
        out.push_back('.');
        out.append(digits, std::size_t(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(std::size_t(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // JSON is UTF-8: an ill-formed sequence becomes U+FFFD, one per maximal subpart.
            int length = utf8_sequence(text, i);
            // The sign of utf8_sequence's result tells the case. A positive length is a valid
            // sequence kept in the run; a negative one is the length of an ill-formed part, whose
            // bytes are dropped and replaced by one U+FFFD.
            if (length < 0) {
                out.append(text, run_start, i - run_start);
                out += "\xEF\xBF\xBD";
                run_start = i + std::size_t(-length);
            }
            i += std::size_t(std::abs(length)) - 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text, run_start, text.size() - run_start);
    out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout)
    : m_out(out)
    , m_layout(layout)
{
}

// Indents two spaces per container still open.
void JsonWriter::newline_and_indent()
{
    m_out.push_back('\n');
    m_out.append(m_has_items.size() * 2, ' ');
}

// Separator before a value: nothing after a key; a comma between items; in pretty layout each item on
// its own line.
void JsonWriter::before_value()
{
    // A value right after a key follows the colon directly.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // A top-level value gets no separator.
    if (m_has_items.empty())
        return;
    if (m_has_items.back())
        m_out.push_back(',');
    m_has_items.back() = true;
    if (m_layout == JsonLayout::Pretty)
        newline_and_indent();
}

void JsonWriter::key(std::string_view name)
{
    before_value();
    append_json_string(m_out, name);
    m_out += m_layout == JsonLayout::Pretty ? ": " : ":";
    m_after_key = true;
}

void JsonWriter::begin_object()
{
    before_value();
    m_out.push_back('{');
    m_has_items.push_back(false);
}

void JsonWriter::begin_array()
{
    before_value();
    m_out.push_back('[');
    m_has_items.push_back(false);
}

// A container that stayed empty closes on the same line, so pretty layout still writes {}.
void JsonWriter::end_object()
{
    bool had_items = m_has_items.back();
    m_has_items.pop_back();
    if (had_items && m_layout == JsonLayout::Pretty)
        newline_and_indent();
    m_out.push_back('}');
}

void JsonWriter::end_array()
{
    bool had_items = m_has_items.back();
    m_has_items.pop_back();
    if (had_items && m_layout == JsonLayout::Pretty)
        newline_and_indent();
    m_out.push_back(']');
}

void JsonWriter::null()
{
    before_value();
    m_out += "null";
}

void JsonWriter::boolean(bool value)
{
    before_value();
    m_out += value ? "true" : "false";
}

namespace {
template <class T> void append_integer(std::string& out, T value)
{
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}
} // namespace

void JsonWriter::int64(std::int64_t value)
{
    before_value();
    append_integer(m_out, value);
}

void JsonWriter::uint64(std::uint64_t value)
{
    before_value();
    append_integer(m_out, value);
}

// Values that fit in 64 bits go through to_chars; only larger ones need u128_to_string.
void JsonWriter::uint128(u128 value)
{
    before_value();
    if (value <= UINT64_MAX)
        append_integer(m_out, std::uint64_t(value));
    else
        m_out += u128_to_string(value);
}

void JsonWriter::float64(double value)
{
    before_value();
    append_json_double(m_out, value);
}

void JsonWriter::string(std::string_view text)
{
    before_value();
    append_json_string(m_out, text);
}

void JsonWriter::optional_int64(const std::optional<std::int64_t>& value)
{
    value ? int64(*value) : null();
}

void JsonWriter::optional_uint64(const std::optional<std::uint64_t>& value)
{
    value ? uint64(*value) : null();
}

// Widened to 64 bits and written as an unsigned integer.
void JsonWriter::optional_uint32(const std::optional<std::uint32_t>& value)
{
    value ? uint64(*value) : null();
}

void JsonWriter::optional_uint128(const std::optional<u128>& value)
{
    value ? uint128(*value) : null();
}

void JsonWriter::optional_string(const std::optional<std::string>& text)
{
    text ? string(*text) : null();
}

void JsonWriter::member_optional_int64(std::string_view name, const std::optional<std::int64_t>& value)
{
    key(name);
    optional_int64(value);
}

void JsonWriter::member_optional_uint64(std::string_view name, const std::optional<std::uint64_t>& value)
{
    key(name);
    optional_uint64(value);
}

void JsonWriter::member_optional_uint32(std::string_view name, const std::optional<std::uint32_t>& value)
{
    key(name);
    optional_uint32(value);
}

void JsonWriter::member_optional_uint128(std::string_view name, const std::optional<u128>& value)
{
    key(name);
    optional_uint128(value);
}

void JsonWriter::member_optional_string(std::string_view name, const std::optional<std::string>& text)
{
    key(name);
    optional_string(text);
}

void JsonWriter::member_strings(std::string_view name, const std::vector<std::string>& texts)
{
    key(name);
    begin_array();
    for (const auto& text : texts)
        string(text);
    end_array();
}

JsonValue::JsonValue(const JsonValue& other) = default;
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) = default;
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

// A null value turns into an empty object first; on any other non-object, std::get throws
// bad_variant_access. An existing key is replaced.
JsonValue& JsonValue::set(std::string key, JsonValue value)
{
    if (is_null())
        m_storage.emplace<Object>();
    auto& members = std::get<Object>(m_storage);
    members.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

// Returns nullptr when this is not an object or the key is absent.
const JsonValue* JsonValue::find(std::string_view key) const
{
    auto* members = as_object();
    if (!members)
        return nullptr;
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

// Returns false when this is not an object or the key is absent.
bool JsonValue::erase(std::string_view key)
{
    auto* members = as_object();
    if (!members)
        return false;
    auto it = members->find(key);
    if (it == members->end())
        return false;
    members->erase(it);
    return true;
}

// Recurses once per nesting level. Arrays keep item order, and objects are written in the order
// their storage iterates.
void write_json(JsonWriter& writer, const JsonValue& value)
{
    struct Visitor {
        JsonWriter& w;
        void operator()(std::monostate) { w.null(); }
        void operator()(bool v) { w.boolean(v); }
        void operator()(std::int64_t v) { w.int64(v); }
        void operator()(std::uint64_t v) { w.uint64(v); }
        void operator()(double v) { w.float64(v); }
        void operator()(const std::string& v) { w.string(v); }
        void operator()(const JsonValue::Array& items)
        {
            w.begin_array();
            for (auto& item : items)
                write_json(w, item);
            w.end_array();
        }
        void operator()(const JsonValue::Object& members)
        {
            w.begin_object();
            for (auto& [key, member] : members) {
                w.key(key);
                write_json(w, member);
            }
            w.end_object();
        }
    };
    std::visit(Visitor { writer }, value.m_storage);
}

// Compact form through to_compact_json; dump_pretty gives the pretty form.
std::string JsonValue::dump() const
{
    return to_compact_json(*this);
}

std::string JsonValue::dump_pretty() const
{
    return to_pretty_json(*this);
}

} // namespace mz::records
