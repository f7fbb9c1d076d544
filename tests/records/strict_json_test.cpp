#include "records/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace mz::records;

TEST(StrictJsonReader, NumbersAreCheckedAgainstTheirExactWidth)
{
    struct Case {
        const char* text;
        bool i64, u64, u32, u128_ok, f64;
    };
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
        { "\"1\"", false, false, false, false, false },
        { "null", false, false, false, false, false },
        { "-", false, false, false, false, false },
        { "1.", false, false, false, false, false },
        { ".5", false, false, false, false, false },
        { "01", false, false, false, false, false },
        { "+1", false, false, false, false, false },
    };
    for (const auto& c : cases) {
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
    EXPECT_EQ(value->dump(), "{\"a\":{\"k\":1},\"b\":[1,-2,2.5,100.0,1.8446744073709552e19,true,null,\"\xc3\xa9\"],"
                             "\"b2\":0}");
    EXPECT_TRUE(value->find("b2")->as_uint64());
    // Negative zero is the same zero as the one the writer spells "0".
    auto negative_zero = parse_json_value("[-0,-1]");
    ASSERT_TRUE(negative_zero.has_value());
    EXPECT_EQ(negative_zero->dump(), "[0,-1]");
    EXPECT_EQ(parse_json_value(negative_zero->dump()), negative_zero);
    EXPECT_FALSE(parse_json_value("{} {}").has_value());
    EXPECT_FALSE(parse_json_value("[1,]").has_value());
    EXPECT_FALSE(parse_json_value(std::string(200, '[') + std::string(200, ']')).has_value());
    EXPECT_TRUE(parse_json_value(std::string(100, '[') + std::string(100, ']')).has_value());
}
