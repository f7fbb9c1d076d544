#pragma once
// Small helpers for building data roots in tests: write a file (parents made) and set its time.
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace mz::diagnostics::testing {

inline void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the last-write time to a Unix time in milliseconds.
inline void set_modified_ms(const std::filesystem::path& path, std::int64_t unix_ms)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = unix_ms / 1000;
    times[1].tv_nsec = (unix_ms % 1000) * 1'000'000;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace mz::diagnostics::testing
