// Cost of answering one request of the main window: lookup, Brotli decode and (for pages) the policy.
#include "app_config/asset_server.hpp"
#include "app_config/asset_table.hpp"

#include <benchmark/benchmark.h>

namespace {

// The largest page and the largest script of the embedded export.
std::string largest(std::string_view suffix)
{
    std::string best;
    std::size_t best_size = 0;
    for (auto key : mz::app_config::asset_keys()) {
        if (!key.ends_with(suffix))
            continue;
        auto bytes = mz::app_config::asset_get(key);
        if (bytes && bytes->size() > best_size) {
            best_size = bytes->size();
            best = key;
        }
    }
    return best;
}

void serve(benchmark::State& state, const std::string& path)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = mz::app_config::serve_asset(path);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.SetLabel(path + " (" + std::to_string(bytes) + " bytes)");
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}

void BM_ServeLargestPage(benchmark::State& state)
{
    serve(state, largest(".html"));
}
void BM_ServeLargestScript(benchmark::State& state)
{
    serve(state, largest(".js"));
}

BENCHMARK(BM_ServeLargestPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
