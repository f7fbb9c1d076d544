/*
 * Tests for the text helpers: lowercase hex encoding, clamp_reason_text, the UTF-8 decoder with
 * its validity check and replacement, and random hex tokens. The decoder cases follow the
 * well-formed table at its boundaries and expect one U+FFFD per maximal ill-formed subpart.
 * clamp_reason_text drops control characters other than line feed and tab, replaces invalid bytes,
 * and cuts at 32,768 bytes without splitting a character.
 */
#include "lib/text.hpp"

#include "fakes/fake_random.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HexEncodeLower, WritesTwoLowerCaseDigitsPerByte)
{
    std::byte bytes[] = { std::byte(0x0f), std::byte(0xab), std::byte(0x00), std::byte(0xff) };
    EXPECT_EQ(mz::hex_encode_lower(bytes), "0fab00ff");
    // The out-parameter form leaves existing text untouched when the input is empty.
    std::string out = "x";
    mz::hex_encode_lower({}, out);
    EXPECT_EQ(out, "x");
}

TEST(ClampReasonText, RemovesControlCharactersAndCutsOnCharacterBoundaries)
{
    struct Case {
        std::string in;
        std::string out;
    };
    std::string three_byte = "\xE2\x82\xAC";
    // The cut counts bytes after cleaning. 32,768 bytes stay whole and 32,769 are clipped with
    // '...'. Trailing CRs are removed, which brings the text back to exactly 32,768 with no '...'.
    // A character crossing the limit is dropped whole.
    Case cases[] = {
        { "a\rb\nc\td", "ab\nc\td" },
        { std::string("x\0y\x7f"
                      "z",
              5),
            "xyz" },
        { "a\xC2\x85"
          "b\xC2\x9F"
          "c\xC2\xA0"
          "d",
            "abc\xC2\xA0"
            "d" }, // C1 controls go, NBSP stays
        { std::string(32768, 'a'), std::string(32768, 'a') }, { std::string(32769, 'a'), std::string(32768, 'a') + "..." },
        { std::string(32767, 'a') + three_byte, std::string(32767, 'a') + "..." },
        { std::string(32768, 'a') + "\r\r", std::string(32768, 'a') }, { "bad \xFF byte", "bad \xEF\xBF\xBD byte" },
        { "line\xC0\x8A"
          "feed",
            "line\xEF\xBF\xBD\xEF\xBF\xBD"
            "feed" }, // an overlong line feed is no line feed
    };
    for (const auto& c : cases)
        EXPECT_EQ(mz::clamp_reason_text(c.in), c.out) << c.in.substr(0, 20);
}

// The well-formed table of the Unicode standard (Table 3-7) at its boundaries, and its ill-formed examples,
// replaced one U+FFFD per maximal subpart (the standard's Table 3-8 practice).
TEST(Utf8Decoder, FollowsTheWellFormedTable)
{
    struct WellFormed {
        std::string bytes;
        char32_t code_point;
    };
    const WellFormed good[] = {
        { std::string(1, '\0'), 0x0 },
        { "\x7F", 0x7F },
        { "\xC2\x80", 0x80 },
        { "\xDF\xBF", 0x7FF },
        { "\xE0\xA0\x80", 0x800 },
        { "\xED\x9F\xBF", 0xD7FF },
        { "\xEE\x80\x80", 0xE000 },
        { "\xEF\xBF\xBF", 0xFFFF },
        { "\xF0\x90\x80\x80", 0x10000 },
        { "\xF3\xBF\xBF\xBF", 0xFFFFF },
        { "\xF4\x8F\xBF\xBF", 0x10FFFF },
    };
    for (const auto& c : good) {
        // Starts at a value no decode can yield, so a decode that never writes cp is caught.
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(mz::utf8_decode(c.bytes, 0, cp), c.bytes.size()) << std::hex << std::uint32_t(c.code_point);
        EXPECT_EQ(std::uint32_t(cp), std::uint32_t(c.code_point));
        EXPECT_TRUE(mz::is_valid_utf8(c.bytes));
        EXPECT_EQ(mz::replace_invalid_utf8(c.bytes), c.bytes);
    }

    const std::string r = "\xEF\xBF\xBD";
    struct IllFormed {
        const char* what;
        std::string bytes;
        std::string replaced;
    };
    // Overlong, surrogate and out-of-range forms get one replacement per byte, because their
    // second byte already falls outside the allowed range. A truncated but valid prefix such as E2
    // 82 gets a single one.
    const IllFormed bad[] = {
        { "overlong '/'", "\xC0\xAF", r + r },
        { "overlong line feed", "\xC0\x8A", r + r },
        { "overlong three bytes", "\xE0\x80\xAF", r + r + r },
        { "overlong four bytes", "\xF0\x80\x80\xAF", r + r + r + r },
        { "high surrogate", "\xED\xA0\x80", r + r + r },
        { "low surrogate", "\xED\xBF\xBF", r + r + r },
        { "above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r },
        { "F5 lead", "\xF5\x80\x80\x80", r + r + r + r },
        { "FF", "\xFF", r },
        { "lone continuation",
            "a\x80"
            "b",
            "a" + r + "b" },
        { "truncated three-byte, then ASCII",
            "\xE2\x82"
            "x",
            r + "x" },
        { "truncated four-byte at the end", "\xF0\x9F\x98", r },
        // The standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        { "Table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d" },
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(mz::is_valid_utf8(c.bytes));
        EXPECT_EQ(mz::replace_invalid_utf8(c.bytes), c.replaced);
        char32_t cp = 0;
        // Inputs that start with 'a' are decoded from index 1, so the decode lands on the first
        // bad byte.
        std::size_t at = c.bytes[0] == 'a' ? 1 : 0;
        EXPECT_EQ(mz::utf8_decode(c.bytes, at, cp), 0u);
    }
}

TEST(RandomHexToken, SixtyFourLowerCaseHexCharacters)
{
    mz::fakes::FakeRandom random;
    auto token = mz::random_hex_token(random);
    ASSERT_TRUE(token);
    // The expected prefix shows the fake's first four bytes are 00 01 02 03 in lowercase hex.
    EXPECT_EQ(token->substr(0, 8), "00010203");
    EXPECT_TRUE(mz::is_hex_token(*token));
    random.fail = true;
    // A failing random source gives an empty result, not a partial token.
    EXPECT_FALSE(mz::random_hex_token(random));

    auto real = mz::random_hex_token();
    ASSERT_TRUE(real);
    EXPECT_TRUE(mz::is_hex_token(*real));
    // Only exactly 64 lowercase hex digits pass; uppercase and a length of 63 are refused.
    EXPECT_FALSE(mz::is_hex_token(std::string(64, 'A')));
    EXPECT_FALSE(mz::is_hex_token(std::string(63, 'a')));
}

} // namespace
