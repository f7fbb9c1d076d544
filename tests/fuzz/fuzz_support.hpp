#pragma once
// Shared by the fuzz targets. Each target lists its seeds (taken from the tests' fixtures) with
// MZ_FUZZ_SEEDS; run with MZ_FUZZ_WRITE_SEEDS=<folder> it writes them there as files and exits, which
// the build does once to make each target's starting corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace mz::fuzz {

inline void write_seeds_if_asked(const std::vector<std::string>& seeds)
{
    const char* folder = std::getenv("MZ_FUZZ_WRITE_SEEDS");
    if (!folder)
        return;
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < seeds.size(); ++i)
        std::ofstream(std::filesystem::path(folder) / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
    std::exit(0);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

// A private folder for targets that read files, on tmpfs when there is one: rewriting a small file on a
// disk file system waits for the disk at every run. Removed when the fuzzer exits.
inline const std::filesystem::path& scratch_dir(std::string_view name)
{
    struct Folder {
        std::filesystem::path path;
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder = [&] {
        std::error_code ec;
        auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                  : std::filesystem::temp_directory_path();
        auto path = base / (std::string(name) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return Folder { path };
    }();
    return folder.path;
}

// Fails the run the way libFuzzer reports a crash.
inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace mz::fuzz

#define MZ_FUZZ_SEEDS(...)                                                                                                       \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                                                           \
    {                                                                                                                            \
        mz::fuzz::write_seeds_if_asked(__VA_ARGS__);                                                                             \
        return 0;                                                                                                                \
    }
