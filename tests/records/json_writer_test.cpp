/*
 * Checks the low-level JSON output used by the record types. append_json_double writes the
 * shortest round-trip text in a fixed layout, and append_json_string escapes only what JSON
 * requires while replacing ill-formed UTF-8. JsonWriter produces compact and two-space pretty
 * layouts. JsonValue keeps object keys sorted by bytes. Two helpers write the same object through
 * one-call member functions and through key() followed by a value, so the one-call functions can
 * be held equal to the long form in both layouts.
 */
#include "records/json.hpp"
#include "lib/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mz::records;

TEST(JsonDouble, WritesTheShortestRoundTripTextInOurLayout)
{
    struct Case {
        double value;
        const char* text;
    };
    // Layout shown by these cases: integral values keep ".0", plain notation is used up to 1e15
    // and down to 0.00001, and an exponent is used from 1e16 and at 1e-6. Exponents carry no plus
    // sign or padding, negative zero keeps its sign, and infinities and NaN become null.
    const Case cases[] = {
        { 2.0, "2.0" },
        { 1.0, "1.0" },
        { 0.5, "0.5" },
        { -0.5, "-0.5" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 1e21, "1e21" },
        { 1e15, "1000000000000000.0" },
        { 1e16, "1e16" },
        { 1.5e16, "1.5e16" },
        { 123456789012345680.0, "1.2345678901234568e17" },
        { 1e-6, "1e-6" },
        { 0.00001, "0.00001" },
        { 0.000123, "0.000123" },
        { 1.25e-7, "1.25e-7" },
        { 0.1, "0.1" },
        { 1.0 / 3.0, "0.3333333333333333" },
        { 12.34, "12.34" },
        { 1234567.0, "1234567.0" },
        { 5e-324, "5e-324" },
        { 1.7976931348623157e308, "1.7976931348623157e308" },
        { -2.5e-10, "-2.5e-10" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
        { std::nan(""), "null" },
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(JsonString, EscapesQuotesBackslashesAndControlBytesOnly)
{
    std::string out;
    // The explicit length of 18 keeps the embedded NUL and the final z. Only the quote, backslash
    // and bytes below 0x20 are escaped, so 0x7f, '/' and é pass through raw.
    append_json_string(out, std::string_view("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/é\0z", 18));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\\u0000z\"");
}

TEST(JsonString, IllFormedUtf8BecomesReplacementCharacters)
{
    // A reason read from outside: a stray byte, a surrogate, a cut sequence before a quote.
    JsonValue value = JsonValue::object({ { "reason", JsonValue::string("bad \xFF \xED\xA0\x80 \xE2\x82\"") } });
    // Each ill-formed piece becomes U+FFFD: one for the stray byte, three for the surrogate's
    // three bytes and one for the cut sequence. The quote that follows is still escaped normally.
    EXPECT_EQ(value.dump(), "{\"reason\":\"bad \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\\\"\"}");
    // What is written reads back.
    EXPECT_TRUE(mz::is_valid_utf8(value.dump()));
}

TEST(JsonWriter, PrettyLayoutIndentsTwoSpacesAndWritesEmptyContainersInline)
{
    std::string out;
    // Pretty layout indents two spaces per level, puts ": " after keys and keeps empty containers
    // as {} or [] on one line.
    JsonWriter w(out, JsonLayout::Pretty);
    w.begin_object();
    w.member_uint64("a", 1);
    w.key("list");
    w.begin_array();
    w.string("x");
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("nested");
    w.begin_object();
    w.key("n");
    w.null();
    w.end_object();
    w.end_object();
    EXPECT_EQ(out,
        "{\n"
        "  \"a\": 1,\n"
        "  \"list\": [\n"
        "    \"x\",\n"
        "    {}\n"
        "  ],\n"
        "  \"empty\": [],\n"
        "  \"nested\": {\n"
        "    \"n\": null\n"
        "  }\n"
        "}");
}

TEST(JsonWriter, Writes128BitCountersAsBareDigits)
{
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    w.uint128(0);
    // 2^64 and 2^128 − 1 are written as plain digits, never in floating form.
    w.uint128(u128(UINT64_MAX) + 1);
    w.uint128(~u128(0));
    w.int64(INT64_MIN);
    w.end_array();
    EXPECT_EQ(out, "[0,18446744073709551616,340282366920938463463374607431768211455,-9223372036854775808]");
}

TEST(JsonValue, WritesObjectKeysInByteOrderAtEveryDepth)
{
    // Keys sort by raw bytes, so "B" (0x42) comes before "a" and "b". float64(2) prints as 2.0.
    JsonValue inner = JsonValue::object();
    inner.set("b", JsonValue::int64(-1));
    inner.set("B", JsonValue::boolean(true));
    inner.set("a", JsonValue::float64(2));
    JsonValue value;
    value.set("type", JsonValue::string("x"));
    value.set("ok", JsonValue::boolean(false));
    value.set("\xc3\xa9", JsonValue::null()); // non-ASCII sorts after ASCII
    value.set("code", JsonValue::array({ inner, JsonValue::uint64(7) }));
    // Setting an existing key replaces its value rather than adding a second "ok".
    value.set("ok", JsonValue::boolean(true)); // replaces
    EXPECT_EQ(value.dump(), "{\"code\":[{\"B\":true,\"a\":2.0,\"b\":-1},7],\"ok\":true,\"type\":\"x\",\"\xc3\xa9\":null}");
    // erase returns true when the key was present, and the pretty dump then drops that member.
    EXPECT_TRUE(value.erase("code"));
    EXPECT_EQ(value.dump_pretty(), "{\n  \"ok\": true,\n  \"type\": \"x\",\n  \"\xc3\xa9\": null\n}");
}

namespace {

// Minimal type with a write_json overload, used by member_json and member_array.
struct Point {
    std::int64_t x = 0;
};

void write_json(JsonWriter& w, const Point& p)
{
    w.begin_object();
    w.member_int64("x", p.x);
    w.end_object();
}

// Every one-call member, present then absent, written through `w`.
void write_one_call_members(JsonWriter& w, bool present)
{
    // opt gives an engaged optional when present is true and nullopt otherwise, so one body covers
    // both cases.
    auto opt = [&](auto value) { return present ? std::optional(value) : std::nullopt; };
    w.begin_object();
    w.member_uint128("u128", u128(UINT64_MAX) + 1);
    w.member_float64("f", 0.5);
    w.member_optional_int64("i", opt(std::int64_t(-1)));
    w.member_optional_uint64("u", opt(std::uint64_t(2)));
    w.member_optional_uint32("u32", opt(std::uint32_t(3)));
    w.member_optional_uint128("w", opt(~u128(0)));
    w.member_optional_string("s", opt(std::string("t")));
    w.member_json("p", Point { 4 });
    w.member_optional_json("op", opt(Point { 5 }));
    w.member_array("a", std::vector<Point> { { 6 }, { 7 } });
    w.member_array("ea", std::vector<Point> {});
    w.member_optional_array("oa", opt(std::vector<Point> { { 8 } }));
    w.member_strings("ss", present ? std::vector<std::string> { "x", "y" } : std::vector<std::string> {});
    w.member_object("o", [&](JsonWriter& inner) {
        if (present)
            inner.member_bool("b", true);
    });
    w.end_object();
}

// The same members as key() then a value.
void write_key_then_value(JsonWriter& w, bool present)
{
    // In the absent case this writes null, which is what the optional one-call members are
    // expected to write.
    auto value_or_null = [&](auto write) { present ? write() : w.null(); };
    auto point = [&](std::int64_t x) { write_json(w, Point { x }); };
    w.begin_object();
    // The comma operator keeps each key and its value in one statement, mirroring one member call
    // per line above.
    w.key("u128"), w.uint128(u128(UINT64_MAX) + 1);
    w.key("f"), w.float64(0.5);
    w.key("i"), value_or_null([&] { w.int64(-1); });
    w.key("u"), value_or_null([&] { w.uint64(2); });
    // The u32 member is matched by a uint64 write, since a 32-bit unsigned value prints the same
    // digits.
    w.key("u32"), value_or_null([&] { w.uint64(3); });
    w.key("w"), value_or_null([&] { w.uint128(~u128(0)); });
    w.key("s"), value_or_null([&] { w.string("t"); });
    w.key("p"), point(4);
    w.key("op"), value_or_null([&] { point(5); });
    w.key("a"), w.begin_array(), point(6), point(7), w.end_array();
    w.key("ea"), w.begin_array(), w.end_array();
    w.key("oa"), value_or_null([&] { w.begin_array(), point(8), w.end_array(); });
    w.key("ss"), w.begin_array();
    if (present)
        w.string("x"), w.string("y");
    w.end_array();
    w.key("o"), w.begin_object();
    if (present)
        w.member_bool("b", true);
    w.end_object();
    w.end_object();
}

} // namespace

TEST(JsonWriter, OneCallMembersWriteWhatKeyThenValueWrites)
{
    for (auto layout : { JsonLayout::Compact, JsonLayout::Pretty }) {
        for (bool present : { true, false }) {
            std::string one_call, two_calls;
            JsonWriter a(one_call, layout), b(two_calls, layout);
            write_one_call_members(a, present);
            write_key_then_value(b, present);
            EXPECT_EQ(one_call, two_calls) << "pretty " << (layout == JsonLayout::Pretty) << " present " << present;
        }
    }
    std::string out;
    JsonWriter w(out);
    write_one_call_members(w, false);
    // Absent optionals become null. An empty string list still writes [], and an object callback
    // that writes nothing gives {}.
    EXPECT_EQ(out,
        "{\"u128\":18446744073709551616,\"f\":0.5,\"i\":null,\"u\":null,\"u32\":null,\"w\":null,\"s\":null,"
        "\"p\":{\"x\":4},\"op\":null,\"a\":[{\"x\":6},{\"x\":7}],\"ea\":[],\"oa\":null,\"ss\":[],\"o\":{}}");
}
