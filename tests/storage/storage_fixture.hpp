#pragma once
// Shared scaffolding of the storage tests: real temporary folders, a fake clock, fault-injecting file
// operations and the native log captured in a folder of its own.
#include "fakes/fake_clock.hpp"
#include "fakes/faulty_file_ops.hpp"
#include "fakes/storage_faulty_fs.hpp"
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"
#include "storage/roots.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace mz::storage::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets the modification time to `seconds` after the epoch.
inline void set_mtime(const fs::path& path, std::int64_t seconds)
{
    struct timespec times[2] = { { 0, UTIME_OMIT }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void write_file(const fs::path& path, std::string_view text, std::int64_t mtime_seconds)
{
    write_text(path, text);
    set_mtime(path, mtime_seconds);
}

class StorageTest : public ::testing::Test {
protected:
    StorageTest()
        : faulty_fs(platform::system_storage_fs())
    {
        io.fs = &faulty_fs;
        io.file_ops = &file_ops;
        io.clock = &clock;
        fs::create_directories(default_root());
        reset_native_log_for_test();
        init_native_log(logs.path());
    }
    ~StorageTest() override { reset_native_log_for_test(); }

    fs::path default_root() const { return temp / "default"; }

    // Lines of the captured native log without their time stamps.
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_text(logs / "native.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    bool logged(std::string_view line) const
    {
        for (const auto& l : log_lines())
            if (l == line)
                return true;
        return false;
    }

    fakes::TempDir temp;
    fakes::TempDir logs;
    fakes::FakeClock clock;
    fakes::FaultyFileOps file_ops;
    fakes::FaultyStorageFs faulty_fs;
    StorageIo io;
};

} // namespace mz::storage::testing
