#pragma once
// Shared by the parts of the migration worker: moving one entry (migration_entry.cpp), giving a move
// up (migration_give_up.cpp) and the run with its record (migration.cpp).
#include "storage/migration.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mz::storage::migration_detail {

struct EntryMoved {
    std::uint64_t bytes = 0;
    std::vector<std::string> superseded; // relative to the data root
    std::vector<std::string> left; // what cannot be moved, relative to the data root
};

struct EntryError {
    std::string text;
    bool in_use = false;
};

using EntryOutcome = std::expected<EntryMoved, EntryError>;

// Moves one top-level entry (a folder, a link or a file) from `source` to `target`: copy, verify, sync,
// then remove the source. The target wins where it holds a file at least as new.
EntryOutcome move_entry(platform::StorageFs& sfs, const std::string& name, const std::filesystem::path& source,
    const std::filesystem::path& target);
EntryOutcome move_file_entry(platform::StorageFs& sfs, const std::string& name, const std::filesystem::path& source,
    const std::filesystem::path& target);

// Deletes the staging files an interrupted run left anywhere below `target`.
void remove_staging_leftovers(platform::StorageFs& sfs, const std::filesystem::path& target);

void write_ignoring_failure(const std::filesystem::path& default_root, const StorageMigrationState& record, const StorageIo& io);

std::string join(const std::vector<std::string>& items, std::size_t limit = SIZE_MAX);

} // namespace mz::storage::migration_detail
