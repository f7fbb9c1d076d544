/*
 * Tests for appending one entry to logs/frontend.log under a data root. Each entry is cleaned to a
 * single line, clipped at 32,768 bytes with '...', and written with a newline. The file rotates to
 * frontend.log.1 once it already holds 262,144 bytes. Each failing step returns its own string
 * code, and FaultyFileOps injects the rename, open and write failures.
 */
#include "lib/frontend_log.hpp"

#include "fakes/faulty_file_ops.hpp"
#include "fakes/temp_dir.hpp"

#include <cerrno>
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

TEST(FrontendLog, CleansEntriesToOneBoundedLine)
{
    struct Case {
        std::string entry;
        std::string written;
    };
    // 40,000 bytes clip to the first 32,768 followed by '...'.
    std::string long_entry(40000, 'a');
    std::string straddle = std::string(32767, 'a') + "\xE2\x82\xAC"; // euro sign crosses byte 32,768
    // CR LF and the tab each become one space, while BEL, ESC and the two-byte C1 character are
    // dropped. A character that would straddle the limit is dropped whole rather than split, which
    // leaves 32,767 bytes before '...'.
    Case cases[] = {
        { "", "" },
        { "a\r\nb\tc", "a b c" },
        { "x\a\x1b"
          "y\xC2\x85z",
            "xyz" },
        { long_entry, std::string(32768, 'a') + "..." },
        { straddle, std::string(32767, 'a') + "..." },
    };
    for (const auto& c : cases) {
        mz::fakes::TempDir dir;
        ASSERT_TRUE(mz::append_frontend_log(dir.path(), c.entry));
        // Even an empty entry writes a newline.
        EXPECT_EQ(read_all(dir / "logs" / "frontend.log"), c.written + "\n");
    }
}

TEST(FrontendLog, RotatesAtTwoHundredFiftySixKibibytes)
{
    // One byte under the limit and exactly at it: rotation happens when the existing size has
    // reached 262,144, before the append.
    for (std::size_t size : { std::size_t(262143), std::size_t(262144) }) {
        mz::fakes::TempDir dir;
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(dir / "logs" / "frontend.log", std::ios::binary) << std::string(size, 'x');
        ASSERT_TRUE(mz::append_frontend_log(dir.path(), "new"));
        if (size == 262144) {
            EXPECT_EQ(std::filesystem::file_size(dir / "logs" / "frontend.log.1"), size);
            EXPECT_EQ(read_all(dir / "logs" / "frontend.log"), "new\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "frontend.log.1"));
            // Without rotation the file grows by 4 bytes, 'new' plus its newline.
            EXPECT_EQ(std::filesystem::file_size(dir / "logs" / "frontend.log"), size + 4);
        }
    }
}

TEST(FrontendLog, ReportsEachFailingStepWithItsCode)
{
    {
        mz::fakes::TempDir dir;
        // A regular file named logs blocks creation of the folder.
        std::ofstream(dir / "logs") << "a file where the folder should be";
        EXPECT_EQ(mz::append_frontend_log(dir.path(), "x").error(), "frontend_log.dir_create_failed");
    }
    {
        mz::fakes::TempDir dir;
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(dir / "logs" / "frontend.log", std::ios::binary) << std::string(262144, 'x');
        mz::fakes::FaultyFileOps ops;
        // The first rename is the rotation, and it fails with EACCES. The size check shows the
        // full file stays where it was with nothing appended.
        ops.fail_at(mz::fakes::FileStep::Rename, 1, EACCES);
        EXPECT_EQ(mz::append_frontend_log(dir.path(), "x", ops).error(), "frontend_log.rotate_failed");
        EXPECT_EQ(std::filesystem::file_size(dir / "logs" / "frontend.log"), 262144u);
    }
    struct Case {
        mz::fakes::FileStep step;
        const char* code;
    };
    // On a fresh root, open and write failures each map to their own code.
    for (auto c : { Case { mz::fakes::FileStep::Open, "frontend_log.open_failed" },
             Case { mz::fakes::FileStep::Write, "frontend_log.write_failed" } }) {
        mz::fakes::TempDir dir;
        mz::fakes::FaultyFileOps ops;
        ops.fail_at(c.step, 1, EIO);
        EXPECT_EQ(mz::append_frontend_log(dir.path(), "x", ops).error(), c.code);
    }
}

} // namespace
