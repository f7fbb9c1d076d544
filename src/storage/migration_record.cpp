/*
 * Reads and writes the migration record in the default root. Reading turns any read or parse
 * failure into no record, so callers cannot tell a missing file from a damaged one. Writing
 * serializes the state once in the pretty form and retries the atomic write of the whole file.
 */
#include "storage/migration_record.hpp"

#include "lib/atomic_file.hpp"
#include "storage/storage.hpp"

#include <chrono>
#include <thread>

namespace mz::storage {

std::optional<records::StorageMigrationState> read_migration_state(const std::filesystem::path& default_root, const StorageIo& io)
{
    auto bytes = io.fs->read_file(default_root / kMigrationFileName);
    if (!bytes)
        return std::nullopt;
    auto state = records::parse_storage_migration_state(*bytes);
    if (!state)
        return std::nullopt;
    return std::move(*state);
}

std::expected<void, std::string> write_migration_state(const std::filesystem::path& default_root,
    const records::StorageMigrationState& state, const StorageIo& io)
{
    static constexpr int kAttempts = 5;
    const std::string text = records::to_pretty_json(state);
    const auto target = default_root / kMigrationFileName;
    platform::SysError last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto written = write_file_atomically(target, text, *io.file_ops);
        if (written)
            return {};
        last = written.error();
        // There is no wait after the last attempt, so a write that fails every time costs four
        // waits (80 ms) and reports only the error of the fifth attempt.
        if (attempt < kAttempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected("storage_migration.write_failed: " + last.text());
}

} // namespace mz::storage
