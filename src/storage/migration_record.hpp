#pragma once
// storage-migration.json in the default root: the move's record across launches.
#include "records/storage_records.hpp"
#include "storage/roots.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mz::storage {

// Anything that is not a valid record (missing, unreadable, damaged) reads as no record.
std::optional<records::StorageMigrationState> read_migration_state(const std::filesystem::path& default_root,
    const StorageIo& io = {});

// Atomic write in the pretty form, retried: five attempts with 20 ms between them. Error:
// "storage_migration.write_failed: <last system error>".
std::expected<void, std::string> write_migration_state(const std::filesystem::path& default_root,
    const records::StorageMigrationState& state, const StorageIo& io = {});

} // namespace mz::storage
