/*
 * Covers the strict JSON layer. Each typed number read of StrictJsonReader is tried against edge
 * texts. parse_json_value must read a generic document and dump it with sorted keys. The strict
 * parser, skip_value and parse_outside_json must accept and refuse the same inputs, including at
 * the nesting limit. Each read uses a fresh reader and counts only if expect_end then finds
 * nothing left, so a read that stops early counts as a refusal.
 */
#include "records/strict_json.hpp"

#include "fakes/hostile_json.hpp"
#include "lib/json_input.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace mz::records;

TEST(StrictJsonReader, NumbersAreCheckedAgainstTheirExactWidth)
{
    struct Case {
        const char* text;
        // One flag per typed read: whether that read accepts the whole text.
        bool i64, u64, u32, u128_ok, f64;
    };
    // Integer reads take only plain integer syntax, so "1.0" and "1e3" fail even though their
    // values are whole. "-0" fits only the signed read. Bounds sit at 2^32, 2^63, 2^64 and 2^128.
    // The double read refuses only syntax errors and magnitudes that overflow to infinity;
    // "1e-400" underflows and is accepted.
    const Case cases[] = {
        { "0", true, true, true, true, true },
        { "-0", true, false, false, false, true },
        { "4294967295", true, true, true, true, true },
        { "4294967296", true, true, false, true, true },
        { "9223372036854775807", true, true, false, true, true },
        { "9223372036854775808", false, true, false, true, true },
        { "-9223372036854775808", true, false, false, false, true },
        { "-9223372036854775809", false, false, false, false, true },
        { "18446744073709551616", false, false, false, true, true },
        { "340282366920938463463374607431768211455", false, false, false, true, true },
        { "340282366920938463463374607431768211456", false, false, false, false, true },
        { "1.0", false, false, false, false, true },
        { "1e3", false, false, false, false, true },
        { "1E+3", false, false, false, false, true },
        { "1e400", false, false, false, false, false },
        { "-1e400", false, false, false, false, false },
        { "1e-400", false, false, false, false, true },
        // Exponents at the edge of a 64-bit integer: out of range, or zero, never an overflow of our own.
        { "10e9223372036854775807", false, false, false, false, false },
        { "0.01e-9223372036854775808", false, false, false, false, true },
        { "\"1\"", false, false, false, false, false },
        { "null", false, false, false, false, false },
        { "-", false, false, false, false, false },
        { "1.", false, false, false, false, false },
        { ".5", false, false, false, false, false },
        { "01", false, false, false, false, false },
        { "+1", false, false, false, false, false },
    };
    for (const auto& c : cases) {
        // Takes the read as a generic lambda, so one helper runs all five widths on the same text.
        auto complete = [&](auto read) {
            StrictJsonReader r(c.text);
            auto value = read(r);
            return value.has_value() && r.expect_end().has_value();
        };
        EXPECT_EQ(complete([](auto& r) { return r.read_int64(); }), c.i64) << c.text;
        EXPECT_EQ(complete([](auto& r) { return r.read_uint64(); }), c.u64) << c.text;
        EXPECT_EQ(complete([](auto& r) { return r.read_uint32(); }), c.u32) << c.text;
        EXPECT_EQ(complete([](auto& r) { return r.read_uint128(); }), c.u128_ok) << c.text;
        EXPECT_EQ(complete([](auto& r) { return r.read_double(); }), c.f64) << c.text;
    }
    // Underflow keeps the sign: the result equals zero but std::signbit reports it negative.
    StrictJsonReader tiny("-1e-400");
    auto zero = tiny.read_double();
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(*zero == 0 && std::signbit(*zero));
}

TEST(ParseJsonValue, ReadsAGenericDocumentAndWritesItSorted)
{
    auto value = parse_json_value(" {\"b\":[1,-2,2.5,1e2,18446744073709551616,true,null,\"\\u00e9\"],"
                                  "\"a\":{\"z\":{},\"y\":[]},\"b2\":0,\"a\":{\"k\":1}} ");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->dump(),
        "{\"a\":{\"k\":1},\"b\":[1,-2,2.5,100.0,1.8446744073709552e19,true,null,\"\xc3\xa9\"],"
        "\"b2\":0}");
    // A bare 0 stays an unsigned integer in the generic value, so as_uint64 yields a value.
    EXPECT_TRUE(value->find("b2")->as_uint64());
    // Negative zero is the same zero as the one the writer spells "0".
    auto negative_zero = parse_json_value("[-0,-1]");
    ASSERT_TRUE(negative_zero.has_value());
    // -0 dumps as "0" and the reparse compares equal, so the dump round-trips.
    EXPECT_EQ(negative_zero->dump(), "[0,-1]");
    EXPECT_EQ(parse_json_value(negative_zero->dump()), negative_zero);
    EXPECT_FALSE(parse_json_value("{} {}").has_value());
    EXPECT_FALSE(parse_json_value("[1,]").has_value());
    // 200 levels is past the limit and 100 is within it; kMaxJsonNesting lies between.
    EXPECT_FALSE(parse_json_value(std::string(200, '[') + std::string(200, ']')).has_value());
    EXPECT_TRUE(parse_json_value(std::string(100, '[') + std::string(100, ']')).has_value());
}

// Our strict reader and the lenient one used for outside input take the same nesting: 128 levels of
// arrays and objects, scalars inside the deepest included.
TEST(JsonNesting, BothReadersStopAtTheSameDepthAndRefuseWhatIsNotUtf8)
{
    // arrays(d, inner) wraps inner in d levels of brackets; objects(d) nests d objects with the
    // number 1 innermost.
    auto arrays = [](int depth, std::string_view inner) {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "{\"k\":";
        return text + "1" + std::string(depth, '}');
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<mz::JsonInputError> error; // none: accepted
    };
    // Exactly kMaxJsonNesting levels is accepted, even with a scalar or the number 1 innermost.
    // One more level of either kind is refused, and so is {} inside kMaxJsonNesting arrays, which
    // makes one level too many.
    std::vector<Case> cases = {
        { "arrays at the limit", arrays(mz::kMaxJsonNesting, ""), std::nullopt },
        { "arrays at the limit around a scalar", arrays(mz::kMaxJsonNesting, "\"x\""), std::nullopt },
        { "objects at the limit", objects(mz::kMaxJsonNesting), std::nullopt },
        { "arrays one past the limit", arrays(mz::kMaxJsonNesting + 1, ""), mz::JsonInputError::TooDeep },
        { "objects one past the limit", objects(mz::kMaxJsonNesting + 1), mz::JsonInputError::TooDeep },
        { "an object one past the limit in arrays", arrays(mz::kMaxJsonNesting, "{}"), mz::JsonInputError::TooDeep },
    };
    // Each hostile value carries its own too_deep flag; the others are expected to be refused as
    // Malformed.
    for (auto& hostile : mz::fakes::hostile_json_values())
        cases.push_back({ hostile.name, hostile.value, hostile.too_deep ? mz::JsonInputError::TooDeep : mz::JsonInputError::Malformed });
    for (const auto& c : cases) {
        auto strict = parse_json_value(c.text);
        // The strict parser must agree with the expected outcome, and for depth errors its message
        // must start with "recursion limit exceeded".
        EXPECT_EQ(strict.has_value(), !c.error) << c.name << ": " << (strict ? "" : strict.error());
        if (c.error == mz::JsonInputError::TooDeep && !strict) {
            EXPECT_TRUE(strict.error().starts_with("recursion limit exceeded")) << c.name << ": " << strict.error();
        }
        StrictJsonReader skipping(c.text);
        // skip_value walks the same text without building a value, and must accept or refuse
        // exactly as the full parse does.
        EXPECT_EQ(skipping.skip_value().has_value() && skipping.expect_end().has_value(), !c.error) << c.name;
        auto lenient = mz::parse_outside_json(c.text);
        // The lenient parser must report the exact error kind, not just refuse.
        EXPECT_EQ(lenient ? std::nullopt : std::optional(lenient.error()), c.error) << c.name;
    }
    // The depth error's text states the 128-level limit that both readers share.
    EXPECT_EQ(mz::json_input_error_text(mz::JsonInputError::TooDeep), "JSON nested deeper than 128 levels");
}
