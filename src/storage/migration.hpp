#pragma once
// The migration worker: moves the top-level entries of the old data root into the new one, entry by
// entry, resumable at any point. A source file is removed only after its copy has been verified and the
// target's file system synced; the target wins on modification time.
#include "lib/named_thread.hpp"
#include "storage/storage.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace mz::storage {

// Names in the data root that are never moved ("logs" is merged at the end instead; "lost+found" belongs
// to the file system), and the temporary files their atomic writes leave when they die.
bool is_excluded_entry_name(std::string_view name);

// The source root's top-level entries, minus the excluded names, mount points and anything that is
// neither a regular file, a folder nor a symbolic link (links move as links). A root that cannot be
// listed gives no entries.
std::vector<std::filesystem::path> list_migratable_entries(const std::filesystem::path& source_root,
    platform::StorageFs& fs = platform::system_storage_fs());

// Copies `from` into the staging file ".<name>.mzmigration-tmp" beside `to` (fsynced), gives it the
// source's modification time, and moves it over `to` unless `to` is at least as new as `from`.
// Returns whether `to` now holds the new copy. The staging file never outlives the call. The move itself
// is durable only after a sync of the target's file system.
platform::SysResult<bool> copy_file_staged(const std::filesystem::path& from, const std::filesystem::path& to,
    platform::StorageFs& fs = platform::system_storage_fs());

// Copies the regular files of source/logs that the target's "logs" lacks; never overwrites.
void merge_logs_directory(const std::filesystem::path& source_root, const std::filesystem::path& target_root,
    platform::StorageFs& fs = platform::system_storage_fs());

// Marks the record "failed" with `reason`, writes it (a failure is ignored) and logs it.
StorageMigrationState fail_storage_migration(const std::filesystem::path& default_root, StorageMigrationState record,
    const std::string& reason, const StorageIo& io = {});

// Gives up a move that cannot finish: marks it failed, then points the next start at the source again,
// with a move back (a "planned" record naming its "returnEntries") of what already reached the target.
// A failed move back is only marked failed: it is retried at every start on the root it moves into.
StorageMigrationState give_up_storage_migration(const std::filesystem::path& default_root, const std::filesystem::path& source_root,
    const std::filesystem::path& target_root, StorageMigrationState record, const std::string& reason, const StorageIo& io = {});

// One run of the move; returns the final record (also written to the default root). A move that
// cannot finish is given up (above); entries in use leave it "partial", to be resumed.
StorageMigrationState run_storage_migration(const std::filesystem::path& default_root, const std::filesystem::path& source_root,
    const std::filesystem::path& target_root, StorageMigrationState record, const StorageIo& io = {});

// resume_storage_migration without the detach: the worker's handle when one was started (tests join it).
std::optional<JoinableThread> start_storage_migration(const SharedStorageLocationState& state);

} // namespace mz::storage
