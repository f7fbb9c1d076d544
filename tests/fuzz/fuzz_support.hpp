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

// Fails the run the way libFuzzer reports a crash.
inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace mz::fuzz

#define MZ_FUZZ_SEEDS(...)                                                                                                        \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                                                            \
    {                                                                                                                             \
        mz::fuzz::write_seeds_if_asked(__VA_ARGS__);                                                                              \
        return 0;                                                                                                                 \
    }
