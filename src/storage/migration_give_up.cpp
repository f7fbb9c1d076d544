// Giving a move up: the record marked failed, and the way back to the source planned with what already
// reached the target.
#include "lib/native_log.hpp"
#include "storage/migration_internal.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"

namespace mz::storage {
namespace fs = std::filesystem;
using namespace migration_detail;

StorageMigrationState fail_storage_migration(const fs::path& default_root, StorageMigrationState record,
    const std::string& reason, const StorageIo& io)
{
    record.phase = "failed";
    record.error = reason;
    record.updated_at = utc_timestamp_now(*io.clock);
    write_ignoring_failure(default_root, record, io);
    append_native_log(concat("storage-migration: failed: ", reason));
    return record;
}

StorageMigrationState give_up_storage_migration(const fs::path& default_root, const fs::path& source_root,
    const fs::path& target_root, StorageMigrationState record, const std::string& reason, const StorageIo& io)
{
    record = fail_storage_migration(default_root, std::move(record), reason, io);
    // A move back that fails stays on the root it moves into and is retried there at every start.
    if (!record.return_entries.empty())
        return record;

    StorageMigrationState next = record;
    if (record.moved_entries.empty()) {
        // Nothing reached the target: the move is dropped and the source stays the data root.
        next.pending_entries.clear();
    } else {
        // The next start runs on the source again and brings back what this move placed in the target.
        next = StorageMigrationState {};
        next.source_root = record.target_root;
        next.target_root = record.source_root;
        next.phase = "planned";
        next.error = reason;
        next.return_entries = record.moved_entries;
    }
    next.updated_at = utc_timestamp_now(*io.clock);
    // The pointer first: a start on the source that finds the failed record still there keeps it, and the
    // target stays a location the user may go back to.
    std::optional<std::string> custom_root;
    if (!same_storage_root(source_root, default_root))
        custom_root = path_text(source_root);
    if (auto written = write_storage_pointer(default_root, custom_root, io); !written) {
        append_native_log(concat("storage-migration: cannot return to ", path_text(source_root), ": ", written.error()));
        return record;
    }
    if (auto written = write_migration_state(default_root, next, io); !written) {
        append_native_log(concat("storage-migration: returned to ", path_text(source_root),
            " but status write failed: ", written.error()));
        return record;
    }
    append_native_log(concat("storage-migration: the next start uses ", path_text(source_root), " again",
        next.return_entries.empty() ? std::string()
                                    : concat(" and brings back ", join(next.return_entries), " from ", path_text(target_root))));
    return next;
}

} // namespace mz::storage
