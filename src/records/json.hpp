#pragma once
// The one JSON writer every record uses, and the generic JSON value ("value form") whose objects are
// written with their keys in ascending byte order at every depth.
//
// Three layouts exist:
//  - compact: no blank or line break anywhere;
//  - pretty: two spaces per level, each member and element on its own line, `"key": value`,
//    `{}` / `[]` for empty containers, line feeds only, no line feed after the closing brace;
//  - value form: a JsonValue, whose objects sort their keys; written compact or pretty.
// Writing into a std::string cannot fail (short of allocation failure), so writers return nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

namespace mz::records {

// Unsigned 128-bit counters (performance-counter nanoseconds). Written as bare digit runs.
using u128 = unsigned __int128;

// Decimal text of a 128-bit unsigned value (up to 39 digits).
std::string u128_to_string(u128 value);

// Appends the shortest text that reads back to the same double: 2 -> "2.0", 0.5, 1e21,
// 1e15 -> "1000000000000000.0", 1e-6 -> "1e-6", 0.00001; "null" when not finite.
void append_json_double(std::string& out, double value);

// Appends a quoted JSON string: escapes the quote, the backslash and every byte below 0x20
// (\b \f \n \r \t, else \u00xx with lower-case hex); well-formed UTF-8 is copied, and each maximal
// subpart of an ill-formed sequence becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

enum class JsonLayout { Compact, Pretty };

// Streams JSON text into a caller's string. Callers emit a well-formed sequence: inside an object a key()
// before each value. Not thread-safe; one writer per output.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Compact);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; the value follows with one of the calls below.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void int64(std::int64_t value);
    void uint64(std::uint64_t value);
    void uint128(u128 value);
    void float64(double value);
    void string(std::string_view text);

    // Optional values: null when absent.
    void optional_int64(const std::optional<std::int64_t>& value);
    void optional_uint64(const std::optional<std::uint64_t>& value);
    void optional_uint32(const std::optional<std::uint32_t>& value);
    void optional_uint128(const std::optional<u128>& value);
    void optional_string(const std::optional<std::string>& text);

    // Shorthands for a member: key then value.
    void member_bool(std::string_view name, bool value)
    {
        key(name);
        boolean(value);
    }
    void member_int64(std::string_view name, std::int64_t value)
    {
        key(name);
        int64(value);
    }
    void member_uint64(std::string_view name, std::uint64_t value)
    {
        key(name);
        uint64(value);
    }
    void member_uint128(std::string_view name, u128 value)
    {
        key(name);
        uint128(value);
    }
    void member_float64(std::string_view name, double value)
    {
        key(name);
        float64(value);
    }
    void member_string(std::string_view name, std::string_view text)
    {
        key(name);
        string(text);
    }

    // Optional members: the key is always written, the value is null when absent.
    void member_optional_int64(std::string_view name, const std::optional<std::int64_t>& value);
    void member_optional_uint64(std::string_view name, const std::optional<std::uint64_t>& value);
    void member_optional_uint32(std::string_view name, const std::optional<std::uint32_t>& value);
    void member_optional_uint128(std::string_view name, const std::optional<u128>& value);
    void member_optional_string(std::string_view name, const std::optional<std::string>& text);

    // A member whose value has a write_json(JsonWriter&, const T&) overload: a nested record, an
    // enumeration written as a string, a JsonValue. The optional form writes null when absent.
    template <class T> void member_json(std::string_view name, const T& value)
    {
        key(name);
        write_json(*this, value);
    }
    template <class T> void member_optional_json(std::string_view name, const std::optional<T>& value)
    {
        key(name);
        value ? write_json(*this, *value) : null();
    }

    // Array members: each item through its write_json overload; the optional form writes null when absent.
    template <class T> void member_array(std::string_view name, const std::vector<T>& items)
    {
        key(name);
        array(items);
    }
    template <class T> void member_optional_array(std::string_view name, const std::optional<std::vector<T>>& items)
    {
        key(name);
        items ? array(*items) : null();
    }
    void member_strings(std::string_view name, const std::vector<std::string>& texts);

    // An object member whose members `write_members(*this)` writes between the braces.
    template <class WriteMembers> void member_object(std::string_view name, WriteMembers&& write_members)
    {
        key(name);
        begin_object();
        write_members(*this);
        end_object();
    }

    JsonLayout layout() const { return m_layout; }

private:
    template <class T> void array(const std::vector<T>& items)
    {
        begin_array();
        for (const auto& item : items)
            write_json(*this, item);
        end_array();
    }
    void before_value();
    void newline_and_indent();

    std::string& m_out;
    JsonLayout m_layout;
    // One entry per open container: whether it already holds a member or element.
    std::vector<bool> m_has_items;
    bool m_after_key = false;
};

// A generic JSON value ("value form"). Objects keep their members in a map ordered by byte-wise key
// comparison, so they are written sorted whatever the insertion order. Integers keep their signedness.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() = default; // null
    // Out of line on purpose: inlined where a value is moved out of an optional or a temporary,
    // std::variant's copy, move and destruction make GCC warn -Wmaybe-uninitialized about storage it
    // cannot follow (a false alarm, pages long, at every such call site).
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();
    static JsonValue null() { return {}; }
    static JsonValue boolean(bool value) { return JsonValue(std::in_place_type<bool>, value); }
    static JsonValue int64(std::int64_t value) { return JsonValue(std::in_place_type<std::int64_t>, value); }
    static JsonValue uint64(std::uint64_t value) { return JsonValue(std::in_place_type<std::uint64_t>, value); }
    static JsonValue float64(double value) { return JsonValue(std::in_place_type<double>, value); }
    static JsonValue string(std::string text) { return JsonValue(std::in_place_type<std::string>, std::move(text)); }
    static JsonValue array(Array items = {}) { return JsonValue(std::in_place_type<Array>, std::move(items)); }
    static JsonValue object(Object members = {}) { return JsonValue(std::in_place_type<Object>, std::move(members)); }
    static JsonValue optional_int64(const std::optional<std::int64_t>& v) { return v ? int64(*v) : null(); }
    static JsonValue optional_uint64(const std::optional<std::uint64_t>& v) { return v ? uint64(*v) : null(); }
    static JsonValue optional_string(const std::optional<std::string>& v) { return v ? string(*v) : null(); }

    // Object access. set() turns a null value into an empty object first and replaces an existing key;
    // calling it on any other kind of value is a programming error (std::bad_variant_access).
    JsonValue& set(std::string key, JsonValue value);
    // The member or nullptr (also when this is not an object).
    const JsonValue* find(std::string_view key) const;
    // Removes a member; returns whether it existed.
    bool erase(std::string_view key);

    bool is_null() const { return std::holds_alternative<std::monostate>(m_storage); }
    bool is_object() const { return std::holds_alternative<Object>(m_storage); }
    bool is_array() const { return std::holds_alternative<Array>(m_storage); }
    const bool* as_bool() const { return std::get_if<bool>(&m_storage); }
    const std::int64_t* as_int64() const { return std::get_if<std::int64_t>(&m_storage); }
    const std::uint64_t* as_uint64() const { return std::get_if<std::uint64_t>(&m_storage); }
    const double* as_double() const { return std::get_if<double>(&m_storage); }
    const std::string* as_string() const { return std::get_if<std::string>(&m_storage); }
    const Array* as_array() const { return std::get_if<Array>(&m_storage); }
    Array* as_array() { return std::get_if<Array>(&m_storage); }
    const Object* as_object() const { return std::get_if<Object>(&m_storage); }
    Object* as_object() { return std::get_if<Object>(&m_storage); }

    // Compact text, keys sorted at every depth.
    std::string dump() const;
    // Pretty text (layout as above), keys sorted at every depth.
    std::string dump_pretty() const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
    // Built in place: a temporary variant moved in would only add a copy (and GCC's false
    // -Wmaybe-uninitialized on destroying the moved-from one, at every call site).
    template <class T, class Arg>
    JsonValue(std::in_place_type_t<T> kind, Arg&& arg)
        : m_storage(kind, std::forward<Arg>(arg))
    {
    }
    Storage m_storage;

    friend void write_json(JsonWriter& writer, const JsonValue& value);
};

// Writes a value through a writer (so a value can be embedded in a streamed record).
void write_json(JsonWriter& writer, const JsonValue& value);

// The geometry members shared by GeometryEvent and ResizeEvent, in their order: srcWidth, srcHeight,
// dstX, dstY, dstWidth, dstHeight, scale.
template <class T> void write_geometry_members(JsonWriter& writer, const T& record)
{
    writer.member_uint64("srcWidth", record.src_width);
    writer.member_uint64("srcHeight", record.src_height);
    writer.member_int64("dstX", record.dst_x);
    writer.member_int64("dstY", record.dst_y);
    writer.member_uint64("dstWidth", record.dst_width);
    writer.member_uint64("dstHeight", record.dst_height);
    writer.member_float64("scale", record.scale);
}

// Compact / pretty text of any record with a write_json(JsonWriter&, const T&) overload (file form).
template <class T> std::string to_compact_json(const T& record)
{
    std::string out;
    out.reserve(128);
    JsonWriter writer(out, JsonLayout::Compact);
    write_json(writer, record);
    return out;
}

template <class T> std::string to_pretty_json(const T& record)
{
    std::string out;
    JsonWriter writer(out, JsonLayout::Pretty);
    write_json(writer, record);
    return out;
}

} // namespace mz::records
