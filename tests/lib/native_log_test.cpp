/*
 * Tests for the process-wide native log. Lines are dropped until init_native_log names a folder.
 * After that, each line goes to native.log in that folder as a millisecond time value, a space and
 * the message. The fixture resets this global state before and after each test. The cases cover:
 * the first init wins; an uncreatable folder keeps logging off; a deleted file, folder or root is
 * recreated; rotation to native.log.1 at 4 MiB; a failed rotation still appends; and redaction.
 */
#include "lib/native_log.hpp"

#include "fakes/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

std::string read_all(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class NativeLogTest : public ::testing::Test {
protected:
    void SetUp() override { mz::reset_native_log_for_test(); }
    void TearDown() override { mz::reset_native_log_for_test(); }
    mz::fakes::TempDir dir;
};

TEST_F(NativeLogTest, DropsLinesBeforeInitAndWritesTimeBlankMessageAfter)
{
    mz::append_native_log("lost");
    // Before init, not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));

    mz::init_native_log(dir / "logs");
    mz::append_native_log("hello world");
    mz::append_native_log("");
    auto text = read_all(dir / "logs" / "native.log");
    std::istringstream lines(text);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    ASSERT_NE(first.find(' '), std::string::npos);
    auto ms = first.substr(0, first.find(' '));
    // A value above 1.6e12 rules out a count of seconds.
    EXPECT_GT(std::stoll(ms), 1'600'000'000'000LL);
    EXPECT_EQ(first.substr(first.find(' ')), " hello world");
    // An empty message still writes the stamp and its trailing space.
    EXPECT_EQ(second.back(), ' ');
}

TEST_F(NativeLogTest, ALogDeletedWhileRunningIsStartedAgainByTheNextLine)
{
    const auto root = dir / "data";
    // Each deletion reaches one level higher, and all three run in turn on the same log, so each
    // pass must rebuild whatever its own deletion removed.
    const std::pair<const char*, std::filesystem::path> deletions[] = {
        { "the file", root / "logs" / "native.log" },
        { "the logs folder", root / "logs" },
        { "the whole data root", root },
    };
    mz::init_native_log(root / "logs");
    for (const auto& [name, deleted] : deletions) {
        SCOPED_TRACE(name);
        mz::append_native_log("before");
        ASSERT_TRUE(std::filesystem::exists(root / "logs" / "native.log"));
        std::filesystem::remove_all(deleted);
        mz::append_native_log("after one");
        mz::append_native_log("after two");
        auto text = read_all(root / "logs" / "native.log");
        // 'before' lived only in the deleted file, so its absence shows the log starts a fresh
        // file.
        EXPECT_EQ(text.find("before"), std::string::npos);
        auto one = text.find(" after one\n"), two = text.find(" after two\n");
        ASSERT_NE(one, std::string::npos) << text;
        // Line order holds across the recreation, and the path reported stays the same.
        EXPECT_GT(two, one);
        EXPECT_EQ(mz::native_log_path(), root / "logs" / "native.log");
    }
}

TEST_F(NativeLogTest, SecondInitKeepsTheFirstPath)
{
    mz::init_native_log(dir / "a");
    mz::init_native_log(dir / "b");
    EXPECT_EQ(mz::native_log_path(), dir / "a" / "native.log");
}

TEST_F(NativeLogTest, FolderThatCannotBeCreatedLeavesLoggingOff)
{
    std::ofstream(dir / "file") << "x";
    mz::init_native_log(dir / "file" / "logs");
    mz::append_native_log("dropped");
    EXPECT_TRUE(mz::native_log_path().empty());
}

TEST_F(NativeLogTest, RotatesOnlyAboveTheThreshold)
{
    struct Case {
        std::size_t size;
        bool rotates;
    };
    // 0x3FFFFF is one byte under 4 MiB and leaves the old native.log.1 alone. 0x400000 rotates and
    // replaces that file with the full log.
    for (auto c : { Case { 0x3FFFFF, false }, Case { 0x400000, true } }) {
        // Each case resets, because a second init would keep the first case's path.
        mz::reset_native_log_for_test();
        mz::fakes::TempDir d;
        mz::init_native_log(d / "logs");
        auto log = d / "logs" / "native.log";
        std::ofstream(d / "logs" / "native.log.1") << "old";
        std::ofstream(log, std::ios::binary) << std::string(c.size, 'x');
        mz::append_native_log("next");
        if (c.rotates) {
            EXPECT_EQ(std::filesystem::file_size(d / "logs" / "native.log.1"), c.size);
            EXPECT_TRUE(read_all(log).ends_with(" next\n"));
            // Under 40 bytes means the new file holds only the one stamped line.
            EXPECT_LT(std::filesystem::file_size(log), 40u);
        } else {
            EXPECT_EQ(read_all(d / "logs" / "native.log.1"), "old");
            EXPECT_GT(std::filesystem::file_size(log), c.size);
        }
    }
}

TEST_F(NativeLogTest, FailedRotationStillAppendsToTheCurrentFile)
{
    mz::init_native_log(dir / "logs");
    auto log = dir / "logs" / "native.log";
    std::ofstream(log, std::ios::binary) << std::string(0x400000, 'x');
    // A non-empty folder in the way of native.log.1 makes the rename fail.
    std::filesystem::create_directories(dir / "logs" / "native.log.1" / "busy");
    mz::append_native_log("kept");
    EXPECT_TRUE(read_all(log).ends_with(" kept\n"));
    // Still above 4 MiB, so the line went to the unrotated file.
    EXPECT_GT(std::filesystem::file_size(log), 0x400000u);
}

TEST_F(NativeLogTest, SecretsAndDesktopTokenValuesAreRedacted)
{
    mz::init_native_log(dir / "logs");
    std::string secret(64, 'a');
    // The secret is registered after init and before the line that contains it.
    mz::register_log_secret(secret);
    mz::append_native_log("secret=" + secret + " url=http://x/?desktop_token=abc123&next=1");
    auto text = read_all(dir / "logs" / "native.log");
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
    // Only the value after desktop_token= is replaced, up to the '&'; the rest of the query stays.
    EXPECT_NE(text.find("secret=[REDACTED] url=http://x/?desktop_token=[REDACTED]&next=1"), std::string::npos);
}

} // namespace
