/*
 * Checks the helpers that read the ends of log files: cutting a file to its last bytes at a line
 * boundary, lossy UTF-8 decoding, civil-date and decimal parsing, and the native and backend log
 * ages and newest finalize log built on them. Each fixture writes files into a fresh temporary
 * folder with write_file and set_modified_ms, then calls the reader on that folder. Ages are
 * worked from a fixed now passed in, so no test depends on the real clock.
 */
#include "diagnostics/diag_fs.hpp"
#include "diagnostics/diag_text.hpp"
#include "diagnostics/log_tails.hpp"

#include "diagnostics/test_files.hpp"
#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mz::diagnostics {
namespace {

using testing::set_modified_ms;
using testing::write_file;

// The UTF-8 bytes of U+FFFD, which the readers put in place of each invalid byte run.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

class TailFixture : public ::testing::Test {
protected:
    fakes::TempDir dir;
    std::filesystem::path file = dir / "log.txt";
};

// When the last limit bytes start mid-file, everything up to and including the first line feed in
// them is dropped, but only if more text follows that line feed; the last 6 bytes of abc\ndef\nghi
// are ef\nghi and give ghi.
TEST_F(TailFixture, CutRuleDropsThePartialFirstLineOnlyWhenTextFollows)
{
    struct Case {
        const char* name;
        std::string content;
        std::size_t limit;
        std::string expected;
    };
    // 131066 bytes, so first\n plus this is exactly the 131072-byte limit, and one extra leading
    // byte pushes it over.
    const std::string full(131072 - 6, 'a');
    const Case cases[] = {
        { "exactly at the limit: whole, first line included", "first\n" + full, 131072, "first\n" + full },
        { "one byte over: partial first line dropped", "xfirst\n" + full, 131072, full },
        { "cut without a line feed: whole kept", "0123456789", 4, "6789" },
        { "only line feed is the last byte: whole kept", "0123456\n", 4, "456\n" },
        { "line feed then text", "abc\ndef\nghi", 6, "ghi" },
        { "not cut: returned whole", "one\ntwo", 100, "one\ntwo" },
        { "empty file", "", 10, "" },
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        auto tail = read_file_tail(file, c.limit);
        ASSERT_TRUE(tail) << c.name;
        EXPECT_EQ(*tail, c.expected) << c.name;
    }
}

TEST_F(TailFixture, ACutInsideACharacterBeginsWithTheReplacementCharacter)
{
    // "é" is two bytes; keeping the last 4 bytes of "xéabc" keeps only its second byte.
    write_file(file,
        "x\xC3\xA9"
        "abc");
    EXPECT_EQ(*read_file_tail(file, 4), std::string(kFffd) + "abc");
    // The same cut followed by a line feed and text is dropped with the partial line.
    write_file(file, "x\xC3\xA9\nab");
    // Six bytes: the last four start with the lone second byte of é, and the line feed after it
    // drops that partial line.
    EXPECT_EQ(*read_file_tail(file, 4), "ab");
}

TEST_F(TailFixture, MissingFilesAndFoldersGiveNothing)
{
    EXPECT_FALSE(read_file_tail(dir / "missing.log", 10));
    EXPECT_FALSE(read_file_tail(dir.path(), 10));
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart)
{
    const std::string r(kFffd);
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9 \xE2\x82\xAC"), "ok \xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
        "a" + r + "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
        r + "x"); // truncated three-byte sequence: one U+FFFD
    // 0xED accepts only 0x80 to 0x9F next, so 0xA0 ends it and each of the three bytes stands
    // alone.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r); // surrogate: each byte
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r); // truncated at the end
}

TEST(DaysFromCivil, CountsFromTheEpoch)
{
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 2000-01-01 is 30 years and 7 leap days after the epoch, 10957 days, and January plus a leap
    // February add 60.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2024, 3, 1), 19783);
}

TEST(ParseDecimalSlice, AcceptsOnlySignedDigitsOnCharacterBoundaries)
{
    EXPECT_EQ(parse_decimal_slice("2024-03", 0, 4), 2024);
    EXPECT_EQ(parse_decimal_slice("-12", 0, 3), -12);
    EXPECT_EQ(parse_decimal_slice("+7", 0, 2), 7);
    EXPECT_FALSE(parse_decimal_slice("+", 0, 1));
    // The last two arguments are begin and end byte offsets, so an empty or reversed range gives
    // no value.
    EXPECT_FALSE(parse_decimal_slice("12", 1, 1));
    EXPECT_FALSE(parse_decimal_slice("12", 2, 1));
    EXPECT_FALSE(parse_decimal_slice("1a", 0, 2));
    EXPECT_FALSE(parse_decimal_slice("12", 0, 3)); // past the end
    EXPECT_FALSE(parse_decimal_slice("\xC3\xA9"
                                     "1",
        1, 3)); // inside a character
}

class AgeFixture : public ::testing::Test {
protected:
    fakes::TempDir root;
    void native(std::string_view text) { write_file(root / "logs" / "native.log", text); }
    void backend(std::string_view text) { write_file(root / "logs" / "backend.log", text); }
};

TEST_F(AgeFixture, NativeAgeComesFromTheNewestStampedLine)
{
    const std::int64_t now = 1'700'000'100'000;
    native("1700000000000 [capture] started\n1700000090500 [raw-input] stopped\n  continued message\n12345 not a stamp\n\n");
    EXPECT_EQ(native_log_age_seconds(root.path(), now), 9); // 9.5 s truncated
    native("1700000200000 clock ahead\n");
    // A stamp 100 s after now gives a negative age rather than no value.
    EXPECT_EQ(native_log_age_seconds(root.path(), now), -100);
    native("no stamps here\n");
    EXPECT_FALSE(native_log_age_seconds(root.path(), now));
    EXPECT_FALSE(native_log_age_seconds(root / "elsewhere", now));
}

TEST_F(AgeFixture, BackendAgeTurnsTheLocalStampIntoUtcWithTheOffsetInForce)
{
    // 2024-03-01 09:00:10.123 UTC; local time is one hour ahead.
    const std::int64_t now = (days_from_civil(2024, 3, 1) * 86400 + 9 * 3600 + 10) * 1000 + 123;
    const std::int64_t plus_hour = 60 * 60000;
    backend("2024-03-01 09:59:00,000 INFO older\n2024-03-01 10:00:00,123 INFO newest\n");
    // 10:00:00,123 local less one hour is 09:00:00.123 UTC, 10 s before now; with no known offset
    // there is no age.
    EXPECT_EQ(backend_log_age_seconds(root.path(), now, plus_hour), 10);
    EXPECT_FALSE(backend_log_age_seconds(root.path(), now, std::nullopt));

    struct Case {
        const char* last_line;
        std::optional<std::int64_t> age;
    };
    // Each last line that fails to parse leaves the base line, 08:59:00.123 UTC and 70 s old, as
    // the newest; second 60 is accepted and rolls into 10:01:00.123 local, 50 s after now.
    const Case cases[] = {
        { "2024-03-01 10:00:60,123 second 60 counts", -50 },
        { "2024-13-01 10:00:00,123 month 13 passes over", 70 },
        { "2024-03-01 10:60:00,123 minute 60 passes over", 70 },
        { "2024-03-01 10:00:00,12", 70 },
        { "Traceback (most recent call last):", 70 },
    };
    for (const auto& c : cases) {
        backend(std::string("2024-03-01 09:59:00,123 INFO base\n") + c.last_line + "\n");
        EXPECT_EQ(backend_log_age_seconds(root.path(), now, plus_hour), c.age) << c.last_line;
    }
}

// Only finalize.log inside a folder under external-capture/sessions counts; other.log and the
// plain file are passed over, and the newer modification time wins.
TEST_F(AgeFixture, NewestFinalizeLogWinsAndTheFirstListedWinsATie)
{
    const auto sessions = root / "external-capture" / "sessions";
    EXPECT_FALSE(find_newest_finalize_log(root.path()));
    write_file(sessions / "a" / "finalize.log", "a");
    write_file(sessions / "b" / "finalize.log", "b");
    write_file(sessions / "c" / "other.log", "c");
    write_file(sessions / "plain-file", "not a folder");
    set_modified_ms(sessions / "a" / "finalize.log", 1'700'000'000'000);
    set_modified_ms(sessions / "b" / "finalize.log", 1'700'000'005'000);
    EXPECT_EQ(find_newest_finalize_log(root.path()), sessions / "b" / "finalize.log");

    set_modified_ms(sessions / "a" / "finalize.log", 1'700'000'005'000);
    std::string first_listed;
    // The listing order is not fixed, so the expected winner of the tie is read from list_folder
    // itself.
    const auto listing = list_folder(sessions);
    for (const auto& entry : *listing) {
        if (first_listed.empty() && (entry.name == "a" || entry.name == "b"))
            first_listed = entry.name;
    }
    EXPECT_EQ(find_newest_finalize_log(root.path()), sessions / first_listed / "finalize.log");
}

} // namespace
} // namespace mz::diagnostics
