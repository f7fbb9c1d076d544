// The migration's tree walk and a whole move of a small data root, beside `cp -a` + `sync -f` of the
// same tree as the reference for what the file system allows.
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"
#include "storage/migration.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace mz::storage;

// `folders` folders of `files` files of `size` bytes each below root.
void make_tree(const fs::path& root, int folders, int files, std::size_t size)
{
    // One buffer of `size` bytes is reused for every file.
    std::string content(size, 'x');
    for (int d = 0; d < folders; ++d) {
        fs::path dir = root / ("session-" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < files; ++f)
            std::ofstream(dir / ("file-" + std::to_string(f) + ".bin"), std::ios::binary) << content;
    }
}

void BM_ListTreeFiles(benchmark::State& state)
{
    mz::fakes::TempDir temp;
    // 50 × 40 = 2,000 files of 16 bytes, the count given to SetItemsProcessed, so the walk
    // dominates rather than the file sizes.
    make_tree(temp.path(), 50, 40, 16);
    for (auto _ : state) {
        auto files = list_tree_files(temp.path());
        benchmark::DoNotOptimize(files);
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ListTreeFiles)->Unit(benchmark::kMillisecond);

constexpr int kFolders = 10;
constexpr int kFiles = 20;
constexpr std::size_t kSize = 64 * 1024;

void BM_MigrateTree(benchmark::State& state)
{
    mz::fakes::TempDir temp;
    for (auto _ : state) {
        // Rebuilding the tree is not timed. Each timed migration starts from a fresh source tree
        // and no target.
        state.PauseTiming();
        fs::remove_all(temp / "target");
        fs::create_directories(temp / "source");
        make_tree(temp / "source", kFolders, kFiles, kSize);
        // The record starts in phase "planned" with the source and target paths, and its remaining
        // fields empty or zero.
        StorageMigrationState record { (temp / "source").string(), (temp / "target").string(), "planned", {}, {}, {}, 0, 0,
            std::nullopt, "t" };
        state.ResumeTiming();
        auto final_record = run_storage_migration(temp.path(), temp / "source", temp / "target", record);
        // Any final phase other than "done" marks the run as an error.
        if (final_record.phase != "done")
            state.SkipWithError("migration did not finish");
    }
    // 10 × 20 × 64 KiB = 13,107,200 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * kFolders * kFiles * kSize);
}
// Fixed at five iterations because each one rebuilds and moves about 13 MB.
BENCHMARK(BM_MigrateTree)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CpAndSyncReference(benchmark::State& state)
{
    mz::fakes::TempDir temp;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(temp / "target");
        // The source is removed too, because `&&` skips `rm -rf` when cp or sync fails and would
        // leave it behind.
        fs::remove_all(temp / "source");
        fs::create_directories(temp / "source");
        make_tree(temp / "source", kFolders, kFiles, kSize);
        // The command copies, syncs the target's file system, then deletes the source. A failed
        // step stops the chain and makes system return nonzero.
        std::string command = "cp -a '" + (temp / "source").string() + "' '" + (temp / "target").string() + "' && sync -f '"
            + (temp / "target").string() + "' && rm -rf '" + (temp / "source").string() + "'";
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(state.iterations() * kFolders * kFiles * kSize);
}
BENCHMARK(BM_CpAndSyncReference)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
