/*
 * Tests for the atomic file writer, which writes new content to a temporary file with a
 * dot-prefixed, unique name and then renames it over the target. FaultyFileOps injects an errno at
 * one chosen step, and each such failure must keep the old content and leave no temporary behind.
 * Real forked processes show that a write also removes stale temporaries of the same target whose
 * writer process has ended. replace_file is checked as a plain move over an existing or a missing
 * target.
 */
#include "lib/atomic_file.hpp"

#include "fakes/faulty_file_ops.hpp"
#include "fakes/temp_dir.hpp"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using mz::fakes::FileStep;

std::string read_all(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts every entry, hidden ones included, so a leftover temporary shows up as one entry too
// many.
std::size_t entries(const std::filesystem::path& dir)
{
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator {});
}

TEST(AtomicFile, TemporaryNamesFollowThePatternAndStayUnique)
{
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i)
        names.insert(mz::atomic_temp_path("/x/capture-enabled.json").filename().string());
    // A set drops duplicates, so 100 entries means 100 calls gave 100 distinct names.
    EXPECT_EQ(names.size(), 100u);
    // The name is a dot, the target's filename, .tmp-, then three decimal fields; the sweep test
    // below puts the writer's process id in the first field.
    std::regex pattern(R"(\.capture-enabled\.json\.tmp-\d+-\d+-\d+)");
    for (const auto& n : names)
        EXPECT_TRUE(std::regex_match(n, pattern)) << n;
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNothingElse)
{
    mz::fakes::TempDir dir;
    std::ofstream(dir / "state.json") << "old";
    ASSERT_TRUE(mz::write_file_atomically(dir / "state.json", std::string_view("{\"enabled\":true}")));
    EXPECT_EQ(read_all(dir / "state.json"), "{\"enabled\":true}");
    // Exactly one entry, the target itself, so no temporary outlived the rename.
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, AFailureAtAnyStepLeavesTheTargetAndNoTemporaryFile)
{
    // Each step fails on its first call with EIO. Every step gets a fresh folder, so leftovers
    // from one step cannot hide those of another.
    for (auto step : { FileStep::Open, FileStep::Write, FileStep::Fsync, FileStep::Close, FileStep::Rename }) {
        mz::fakes::TempDir dir;
        std::ofstream(dir / "state.json") << "old";
        mz::fakes::FaultyFileOps ops;
        ops.fail_at(step, 1, EIO);
        auto result = mz::write_file_atomically(dir / "state.json", std::string_view("new"), ops);
        ASSERT_FALSE(result) << mz::fakes::to_string(step);
        EXPECT_EQ(result.error().code, EIO);
        EXPECT_EQ(read_all(dir / "state.json"), "old");
        // One entry means the temporary was removed even when the failure came after it was
        // created.
        EXPECT_EQ(entries(dir.path()), 1u) << mz::fakes::to_string(step);
    }
}

TEST(AtomicFile, TemporaryFilesOfEndedWritersGoAndThoseOfLiveOnesStay)
{
    // A child that exits at once and is then reaped gives a process id that has ended; waitpid
    // must return that id before it is used in a name.
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    mz::fakes::TempDir dir;
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    const std::string dead = std::to_string(ended);
    // Only the first name is a stale temporary of this target. The others belong to a live process
    // (self or parent), lack the pid form, name another target, or use another suffix, and all of
    // them must survive.
    const std::vector<std::string> names = { ".state.json.tmp-" + dead + "-1-0", ".state.json.tmp-" + self + "-1-0",
        ".state.json.tmp-" + parent + "-1-0", ".state.json.tmp-notes", ".other.json.tmp-" + dead + "-1-0",
        ".state.json.partial-" + dead + "-0" };
    for (const auto& name : names)
        std::ofstream(dir / name) << "{\"half";
    ASSERT_TRUE(mz::write_file_atomically(dir / "state.json", std::string_view("{}")));

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    // Every name except the first, plus the freshly written target.
    std::set<std::string> expected(names.begin() + 1, names.end());
    expected.insert("state.json");
    EXPECT_EQ(left, expected) << "only the ended writer's file of this target goes";
}

TEST(AtomicFile, MissingFolderFailsWithoutLeavingAnything)
{
    mz::fakes::TempDir dir;
    auto result = mz::write_file_atomically(dir / "missing" / "state.json", std::string_view("x"));
    ASSERT_FALSE(result);
    // ENOENT comes back and the parent stays empty, so no temporary was created anywhere.
    EXPECT_EQ(result.error().code, ENOENT);
    EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(AtomicFile, ReplaceFileMovesOverAnExistingOrMissingTarget)
{
    mz::fakes::TempDir dir;
    std::ofstream(dir / "a") << "A";
    std::ofstream(dir / "b") << "B";
    // The first move overwrites b. The second moves onto a missing name, and the single entry left
    // shows each move removed its source.
    ASSERT_TRUE(mz::replace_file(dir / "a", dir / "b"));
    EXPECT_EQ(read_all(dir / "b"), "A");
    ASSERT_TRUE(mz::replace_file(dir / "b", dir / "c"));
    EXPECT_EQ(read_all(dir / "c"), "A");
    EXPECT_EQ(entries(dir.path()), 1u);
}

} // namespace
