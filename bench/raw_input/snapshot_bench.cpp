// The snapshot file at its largest (1,000,000 points, 20,000,012 bytes): normalising the ring,
// encoding and parsing the file, and a whole write (normalise, one buffer, fsync, rename).
#include "raw_input/snapshot_file.hpp"

#include "fakes/fake_clock.hpp"
#include "fakes/temp_dir.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace mz::raw_input;

// Ten minutes of input at about 1,667 points per second: motion every millisecond with a click now
// and then, so normalisation merges and reorders like it does on real input.
std::vector<RawPoint> full_ring()
{
    std::vector<RawPoint> points;
    points.reserve(kMaxPoints);
    std::int64_t t = 1'700'000'000'000;
    std::uint32_t buttons = 0;
    for (std::size_t i = 0; points.size() < kMaxPoints; ++i) {
        if (i % 3 == 0)
            ++t;
        if (i % 500 == 0) {
            buttons ^= kLeftButton;
            points.push_back({ t, 0, 0, buttons });
            continue;
        }
        points.push_back({ t, std::int32_t(i % 7) - 3, std::int32_t(i % 5) - 2, buttons });
    }
    return points;
}

void BM_NormalizeFullRing(benchmark::State& state)
{
    auto points = full_ring();
    for (auto _ : state)
        benchmark::DoNotOptimize(normalize_raw_points(points));
    state.SetItemsProcessed(std::int64_t(state.iterations() * points.size()));
}
BENCHMARK(BM_NormalizeFullRing)->Unit(benchmark::kMillisecond);

void BM_EncodeFullRing(benchmark::State& state)
{
    auto points = full_ring();
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_raw_snapshot(points));
    state.SetBytesProcessed(std::int64_t(state.iterations() * (12 + 20 * points.size())));
}
BENCHMARK(BM_EncodeFullRing)->Unit(benchmark::kMillisecond);

void BM_ParseFullFile(benchmark::State& state)
{
    auto normalized = *normalize_raw_points(full_ring());
    auto bytes = encode_raw_snapshot(normalized);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_raw_snapshot(bytes));
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseFullFile)->Unit(benchmark::kMillisecond);

void BM_WriteFullRing(benchmark::State& state)
{
    mz::fakes::TempDir dir;
    mz::fakes::FakeClock clock;
    RawInputTelemetry telemetry(clock);
    auto points = full_ring();
    for (auto _ : state) {
        std::deque<RawPoint> ring(points.begin(), points.end());
        benchmark::DoNotOptimize(write_raw_snapshot(dir / "raw-input" / "buffer.bin", ring, telemetry));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * points.size()));
}
BENCHMARK(BM_WriteFullRing)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
