// Throughput of the managed-video scheme serving a 300 MB video in 1,024,000-byte ranges (page cache).
#include "media_protocol/media_protocol.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
// 300 MB is an exact multiple of neither the 1 MiB write chunk nor the range size, so both the
// writing loop and the serving loop end with a short piece.
constexpr std::uint64_t kFileBytes = 300'000'000;
constexpr std::uint64_t kRangeBytes = 1'024'000; // asked for as bounded ranges, as a player reading ahead does

// The fixture is a function-local static, so the file is written once, before the first timed
// iteration, and removed at program exit. The process id in the folder name keeps concurrent runs
// apart.
struct Fixture {
    Fixture()
    {
        root = fs::temp_directory_path() / ("mz-media-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "sessions" / "1");
        std::ofstream out(root / "sessions" / "1" / "video.mp4", std::ios::binary);
        std::vector<char> chunk(1 << 20, 'v');
        // The last write is clamped to what is left, so the file is exactly kFileBytes long.
        for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size())
            out.write(chunk.data(), std::streamsize(std::min<std::uint64_t>(chunk.size(), kFileBytes - written)));
        cell = mz::media_protocol::new_managed_media_root();
        (void)mz::media_protocol::set_managed_media_root(*cell, root);
    }
    ~Fixture() { fs::remove_all(root); }
    fs::path root;
    std::shared_ptr<mz::media_protocol::ManagedMediaRoot> cell;
};

void BM_ServeWholeVideoInRanges(benchmark::State& state)
{
    static Fixture fixture;
    std::vector<char> buffer(kRangeBytes);
    for (auto _ : state) {
        std::uint64_t offset = 0;
        // Ranges are inclusive. The first asks for bytes=0-1023999, and the 293rd and last asks
        // for bytes=299008000-299999999, which is 992,000 bytes. The offset advances by the length
        // the server returned rather than by kRangeBytes.
        while (offset < kFileBytes) {
            auto response = mz::media_protocol::serve_managed_video(*fixture.cell,
                { "GET", "/analysis/1",
                    "bytes=" + std::to_string(offset) + "-" + std::to_string(std::min(offset + kRangeBytes, kFileBytes) - 1) });
            if (!response.file)
                state.SkipWithError("no file region");
            // What the transport does: read the region out of the page cache.
            auto n = ::pread(response.file->fd(), buffer.data(), response.file->length(), off_t(response.file->offset()));
            benchmark::DoNotOptimize(n);
            offset += response.file->length();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ServeWholeVideoInRanges)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
