/*
 * Exercises the storage-root helpers against real temporary folders from StorageTest: equality and
 * nesting of roots, UTC timestamp text, whitespace trimming and UTF-8 repair of path text,
 * validation of a candidate root, and the recursive listing of regular files. Every call gets
 * `io`, whose file system and file operations are the fixture's fault-injecting fakes, so a test
 * can make one chosen operation fail on one path while everything else touches the real disk.
 */
#include "storage_fixture.hpp"

#include <cerrno>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace mz::storage::testing {
namespace {

using RootsTest = StorageTest;

TEST_F(RootsTest, RootsCompareByCanonicalPathAndByteForByte)
{
    // The symlink gives a second spelling of "data" that can only be matched by resolving it on
    // disk.
    fs::create_directories(temp / "data" / "sub");
    fs::create_directory_symlink(temp / "data", temp / "link");
    // Each row holds two spellings and whether same_storage_root is expected to treat them as one
    // root; the rows cover repeated and trailing slashes, "..", a symlink, letter case, and a
    // folder that does not exist.
    struct Case {
        fs::path a, b;
        bool same;
    } cases[] = {
        { temp / "data", temp / "data", true },
        { temp / "data", temp.path().string() + "/data///", true },
        { temp / "data", temp / "data" / "sub" / "..", true },
        { temp / "data", temp / "link", true },
        { temp / "data", temp / "DATA", false }, // case-sensitive
        { temp / "data", temp / "missing" / "..", false }, // only the existing one is canonicalized
        { temp / "missing", temp / "missing/", true },
    };
    // Streaming both paths makes a failing row name itself in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(same_storage_root(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(RootsTest, NestingIsStrictAndByComponent)
{
    EXPECT_TRUE(root_is_nested_under("/data", "/data/mz"));
    EXPECT_TRUE(root_is_nested_under("/", "/data"));
    EXPECT_FALSE(root_is_nested_under("/data", "/data"));
    // "/database" starts with the text "/data" but not with its component, so a plain
    // string-prefix check would wrongly pass here.
    EXPECT_FALSE(root_is_nested_under("/data", "/database"));
    EXPECT_FALSE(root_is_nested_under("/data/mz", "/data"));
    // An absolute path splits into an empty first component for the leading slash, followed by one
    // entry per name.
    EXPECT_EQ(root_components("/a/b"), (std::vector<std::string> { "", "a", "b" }));
}

TEST_F(RootsTest, TimestampIsUtcWithZeroPadding)
{
    EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
    // 951782405 s lands on a leap day, 2000-02-29, and the 5 seconds come out zero-padded as "05".
    EXPECT_EQ(format_utc_timestamp(951782405), "2000-02-29T00:00:05Z");
    // Times before the epoch are expected to clamp to the epoch rather than give a 1969 date.
    EXPECT_EQ(format_utc_timestamp(-5), "1970-01-01T00:00:00Z");
    // 1'700'000'000'999 ms is read as 1700000000 s: the 999 ms are dropped, not rounded up to
    // second 21.
    clock.set_utc_ms(1'700'000'000'999);
    EXPECT_EQ(utc_timestamp_now(clock), "2023-11-14T22:13:20Z");
}

TEST_F(RootsTest, TrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim_unicode_whitespace(" \t/data\n "), "/data");
    // U+3000, U+00A0 and U+2003 are trimmed from both ends, while the ASCII space inside the path
    // stays.
    EXPECT_EQ(trim_unicode_whitespace("\u3000\u00a0/da ta\u2003"), "/da ta");
    // Input made only of white space trims to the empty string.
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace("/d\xE9"), "/d\xE9"); // invalid UTF-8 is kept, not trimmed
}

TEST_F(RootsTest, PathTextReplacesInvalidUtf8)
{
    // The valid two-byte sequence C3 A9 is kept as it is; the stray byte E9 becomes U+FFFD, whose
    // UTF-8 form is EF BF BD.
    EXPECT_EQ(path_text("/data/\xC3\xA9t\xE9"), "/data/\xC3\xA9t\xEF\xBF\xBD");
}

TEST_F(RootsTest, ValidationReportsEachCode)
{
    write_text(temp / "file", "x");
    EXPECT_EQ(validate_storage_root("relative/dir", io).error(), "storage_location.not_absolute");
    // A regular file already sits at this path, so the path cannot be used as a folder.
    EXPECT_EQ(validate_storage_root(temp / "file", io).error(), "storage_location.not_a_directory");
    // A folder cannot be created under a regular file.
    EXPECT_EQ(validate_storage_root(temp / "file" / "below", io).error(), "storage_location.create_failed");
    // The length argument 10 keeps the embedded NUL in the string; the path must be refused as a
    // whole, and the next check makes sure nothing was created from the part before the NUL.
    EXPECT_EQ(validate_storage_root(temp.path().string() + std::string("/cut\0/rest", 10), io).error(),
        "storage_location.create_failed");
    EXPECT_FALSE(fs::exists(temp / "cut"));

    // From here on faulty_fs fails directory creation for the "made" path with EACCES.
    faulty_fs.fail(fakes::StorageOp::CreateDirs, "/made", EACCES);
    EXPECT_EQ(validate_storage_root(temp / "made", io).error(), "storage_location.create_failed");

    // The folder created next already exists, so validation gets past creation and only the
    // failing Open step of file_ops can reject it, reported as not_writable.
    file_ops.fail_at(fakes::FileStep::Open, 1, EROFS);
    fs::create_directory(temp / "readonly");
    EXPECT_EQ(validate_storage_root(temp / "readonly", io).error(), "storage_location.not_writable");
}

TEST_F(RootsTest, ValidationCreatesTheFolderAndLeavesNoProbe)
{
    auto root = temp / "new" / "nested" / "root";
    // Several missing levels are created in one call.
    ASSERT_TRUE(validate_storage_root(root, io));
    EXPECT_TRUE(fs::is_directory(root));
    // An empty folder after success shows the write probe was removed.
    EXPECT_TRUE(fs::is_empty(root));

    // The probe of a check that was killed goes at the next check; a living process's probe and a
    // user's file of a like name stay.
    pid_t child = ::fork();
    // The forked child exits at once and is reaped, which yields a pid that no living process
    // holds.
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string prefix = ".mirelo-zandit-write-probe-";
    // A probe named after the dead pid is what a killed check leaves behind.
    write_text(root / (prefix + std::to_string(child)), "probe");
    // Pid 1 is always alive on Linux, so its probe has to survive the next check.
    write_text(root / (prefix + "1"), "probe");
    // A suffix that is not a number must not be read as a pid.
    write_text(root / (prefix + "notes"), "mine");
    ASSERT_TRUE(validate_storage_root(root, io));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        names.insert(entry.path().filename().string());
    // Only the dead pid's probe is expected to go.
    EXPECT_EQ(names, (std::set<std::string> { prefix + "1", prefix + "notes" }));
}

TEST_F(RootsTest, TreeWalkListsRegularFilesOnly)
{
    auto root = temp / "root";
    write_text(root / "a.txt", "12345");
    write_text(root / "d" / "e" / "b.bin", "123");
    fs::create_directories(root / "empty");
    // Links to a file and to a folder outside the tree are not followed, so the 1000-byte file
    // outside never counts.
    fs::create_symlink(root / "a.txt", root / "link-to-file");
    fs::create_directory_symlink(temp / "outside", root / "link-to-dir");
    write_text(temp / "outside" / "big", std::string(1000, 'x'));
    // A FIFO is neither a regular file nor a folder and must be left out of the listing.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    auto files = list_tree_files(root, *io.fs);
    ASSERT_TRUE(files);
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& f : *files)
        seen.emplace_back(f.path.lexically_relative(root).string(), f.size);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>> { { "a.txt", 5 }, { "d/e/b.bin", 3 } }));
    // The total is the sum of the listed sizes: 5 + 3 = 8.
    EXPECT_EQ(tree_size_bytes(root, *io.fs), 8u);

    // A missing root is an error for the listing but a size of 0 for tree_size_bytes.
    EXPECT_FALSE(list_tree_files(temp / "missing", *io.fs));
    EXPECT_EQ(tree_size_bytes(temp / "missing", *io.fs), 0u);
    // A listing failure deep in the tree is passed up with its errno instead of being skipped.
    faulty_fs.fail(fakes::StorageOp::ListDir, "/d/e", EIO);
    EXPECT_EQ(list_tree_files(root, *io.fs).error().code, EIO);
}

} // namespace
} // namespace mz::storage::testing
