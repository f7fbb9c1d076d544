#include "lib/text.hpp"

#include "fakes/fake_random.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HexEncodeLower, WritesTwoLowerCaseDigitsPerByte)
{
    std::byte bytes[] = { std::byte(0x0f), std::byte(0xab), std::byte(0x00), std::byte(0xff) };
    EXPECT_EQ(mz::hex_encode_lower(bytes), "0fab00ff");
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
    Case cases[] = {
        { "a\rb\nc\td", "ab\nc\td" },
        { std::string("x\0y\x7f" "z", 5), "xyz" },
        { "a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0" "d", "abc\xC2\xA0" "d" }, // C1 controls go, NBSP stays
        { std::string(32768, 'a'), std::string(32768, 'a') },
        { std::string(32769, 'a'), std::string(32768, 'a') + "..." },
        { std::string(32767, 'a') + three_byte, std::string(32767, 'a') + "..." },
        { std::string(32768, 'a') + "\r\r", std::string(32768, 'a') },
        { "bad \xFF byte", "bad \xFF byte" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mz::clamp_reason_text(c.in), c.out) << c.in.substr(0, 20);
}

TEST(RandomHexToken, SixtyFourLowerCaseHexCharacters)
{
    mz::fakes::FakeRandom random;
    auto token = mz::random_hex_token(random);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->substr(0, 8), "00010203");
    EXPECT_TRUE(mz::is_hex_token(*token));
    random.fail = true;
    EXPECT_FALSE(mz::random_hex_token(random));

    auto real = mz::random_hex_token();
    ASSERT_TRUE(real);
    EXPECT_TRUE(mz::is_hex_token(*real));
    EXPECT_FALSE(mz::is_hex_token(std::string(64, 'A')));
    EXPECT_FALSE(mz::is_hex_token(std::string(63, 'a')));
}

} // namespace
