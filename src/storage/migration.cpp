// The run of a move and its record: the entries listed, moved one by one with the record rewritten
// after each, and the start-up that takes an unfinished move up.
#include "storage/migration.hpp"

#include "lib/native_log.hpp"
#include "storage/migration_internal.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace mz::storage {
namespace fs = std::filesystem;
using platform::FileKind;
using platform::FollowLinks;
using platform::StorageFs;
using namespace migration_detail;

namespace migration_detail {

std::string join(const std::vector<std::string>& items, std::size_t limit)
{
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i)
            out += ", ";
        out += items[i];
    }
    return out;
}

void write_ignoring_failure(const fs::path& default_root, const StorageMigrationState& record, const StorageIo& io)
{
    (void)write_migration_state(default_root, record, io);
}

} // namespace migration_detail

namespace {

constexpr std::uint64_t kHeadroom = 64ull * 1024 * 1024;
constexpr std::size_t kMaxSupersededKept = 200;
constexpr std::size_t kSupersededShown = 8;

} // namespace

bool is_excluded_entry_name(std::string_view name)
{
    // "lost+found" is the file system's own, at the top of a drive chosen as the data folder.
    static constexpr std::array<std::string_view, 8> kExcluded = { "logs", ".runtime.lock", "coach-debug.log", "coach-error.log",
        "desktop-runtime.json", "storage-location.json", "storage-migration.json", "lost+found" };
    if (std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end())
        return true;
    // The temporary file of a state file's write that died stays with that file (its next write removes it).
    return std::any_of(kExcluded.begin(), kExcluded.end(), [name](std::string_view excluded) {
        return name.size() > excluded.size() + 6 && name[0] == '.' && name.substr(1).starts_with(excluded)
            && name.substr(1 + excluded.size()).starts_with(".tmp-");
    });
}

namespace {

// The source root's top-level entries outside the excluded names, split into what can move and what
// cannot (special files, other file systems mounted there).
struct RootEntries {
    std::vector<fs::path> movable;
    std::vector<std::string> unmovable;
};

RootEntries list_root_entries(const fs::path& source_root, StorageFs& sfs)
{
    RootEntries entries;
    auto root = sfs.stat(source_root, FollowLinks::Yes);
    auto listed = sfs.list_dir(source_root);
    if (!root || !listed)
        return entries;
    for (const auto& entry : *listed) {
        if (is_excluded_entry_name(entry.name))
            continue;
        bool movable = entry.info.kind == FileKind::Regular || entry.info.kind == FileKind::Symlink
            || (entry.info.kind == FileKind::Directory && entry.info.device == root->device);
        if (movable)
            entries.movable.push_back(source_root / entry.name);
        else
            entries.unmovable.push_back(path_text(entry.name));
    }
    std::sort(entries.unmovable.begin(), entries.unmovable.end());
    return entries;
}

} // namespace

std::vector<fs::path> list_migratable_entries(const fs::path& source_root, StorageFs& sfs)
{
    return list_root_entries(source_root, sfs).movable;
}

StorageMigrationState run_storage_migration(const fs::path& default_root, const fs::path& source_root,
    const fs::path& target_root, StorageMigrationState record, const StorageIo& io)
{
    StorageFs& sfs = *io.fs;
    auto now = [&] { return utc_timestamp_now(*io.clock); };

    if (same_storage_root(source_root, target_root)) {
        record.phase = "done";
        record.pending_entries.clear();
        record.error.reset();
        record.updated_at = now();
        write_ignoring_failure(default_root, record, io);
        return record;
    }
    // What earlier runs of this move placed in the target: a move that cannot finish brings it back.
    std::vector<std::string> moved_names;
    for (const auto& name : record.moved_entries) {
        if (!is_excluded_entry_name(name) && sfs.stat(target_root / name, FollowLinks::No))
            moved_names.push_back(name);
    }
    auto give_up = [&](std::string reason) {
        record.moved_entries = moved_names;
        return give_up_storage_migration(default_root, source_root, target_root, std::move(record), reason, io);
    };

    if (auto made = sfs.create_dirs(target_root); !made) {
        moved_names = record.moved_entries; // out of reach now, not gone
        return give_up("target_unavailable: " + made.error().text());
    }

    remove_staging_leftovers(sfs, target_root);

    std::uint64_t required = tree_size_bytes(source_root, sfs);
    if (auto available = sfs.available_bytes(target_root); available && *available < saturating_add(required, kHeadroom))
        return give_up(concat("insufficient_space: need ", required, " bytes + headroom, available ", *available, " bytes"));

    auto root_entries = list_root_entries(source_root, sfs);
    auto entries = std::move(root_entries.movable);
    // A target inside the source (a record from elsewhere; the change command refuses such targets) is
    // not an entry to move: moving it into itself would never end.
    std::erase_if(entries,
        [&](const fs::path& entry) { return same_storage_root(entry, target_root) || root_is_nested_under(entry, target_root); });
    // A move back carries only what the failed move had placed there, never the folder's other files.
    if (!record.return_entries.empty()) {
        std::erase_if(entries, [&](const fs::path& entry) {
            return std::find(record.return_entries.begin(), record.return_entries.end(), path_text(entry.filename()))
                == record.return_entries.end();
        });
        std::erase_if(root_entries.unmovable, [&](const std::string& name) {
            return std::find(record.return_entries.begin(), record.return_entries.end(), name) == record.return_entries.end();
        });
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        names.push_back(path_text(entry.filename()));
        std::erase(moved_names, names.back()); // listed again: it moves (again) in this run
        auto info = sfs.stat(entry, FollowLinks::No);
        if (info && info->kind == FileKind::Directory)
            total = saturating_add(total, tree_size_bytes(entry, sfs));
        else if (info)
            total = saturating_add(total, info->size);
    }

    record.phase = "running";
    record.pending_entries = names;
    record.moved_entries = moved_names;
    record.superseded_files.clear();
    record.left_entries = root_entries.unmovable;
    record.total_bytes = total;
    record.copied_bytes = 0;
    record.error.reset();
    record.updated_at = now();
    if (auto written = write_migration_state(default_root, record, io); !written)
        return give_up(written.error());

    std::uint64_t moved_bytes = 0;
    std::size_t superseded_count = 0;
    auto not_moved = [&] {
        std::vector<std::string> pending;
        for (const auto& name : names) {
            if (std::find(moved_names.begin(), moved_names.end(), name) == moved_names.end())
                pending.push_back(name);
        }
        return pending;
    };

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = names[i];
        auto outcome = move_entry(sfs, name, entries[i], target_root / entries[i].filename());
        if (outcome) {
            moved_bytes = saturating_add(moved_bytes, outcome->bytes);
            moved_names.push_back(name);
            superseded_count += outcome->superseded.size();
            record.left_entries.insert(record.left_entries.end(), outcome->left.begin(), outcome->left.end());
            for (auto& path : outcome->superseded) {
                if (record.superseded_files.size() < kMaxSupersededKept)
                    record.superseded_files.push_back(std::move(path));
            }
        } else if (outcome.error().in_use) {
            append_native_log(concat("storage-migration: ", name, " is in use, left pending for next launch (",
                outcome.error().text, ")"));
        } else {
            record.pending_entries = not_moved();
            record.copied_bytes = moved_bytes;
            return give_up(concat(name, ": ", outcome.error().text));
        }
        record.moved_entries = moved_names;
        record.pending_entries = not_moved();
        record.copied_bytes = moved_bytes;
        record.updated_at = now();
        if (auto written = write_migration_state(default_root, record, io); !written)
            return give_up(written.error());
        if (outcome)
            append_native_log(concat("storage-migration: moved ", name, " (", moved_bytes, " bytes) to ", path_text(target_root)));
    }

    if (superseded_count > 0)
        append_native_log(concat("storage-migration: ", superseded_count,
            " file(s) kept the newer target version (target wins on mtime): ", join(record.superseded_files, kSupersededShown),
            record.superseded_files.size() > kSupersededShown ? ", ..." : ""));

    if (!record.left_entries.empty())
        append_native_log(concat("storage-migration: left in ", path_text(source_root),
            " (cannot be moved: special files or other file systems): ", join(record.left_entries)));

    if (record.pending_entries.empty()) {
        merge_logs_directory(source_root, target_root, sfs);
        record.phase = "done";
        record.moved_entries = moved_names;
        record.copied_bytes = moved_bytes;
        record.error.reset();
        record.updated_at = now();
        if (auto written = write_migration_state(default_root, record, io); !written)
            append_native_log(concat("storage-migration: migrated but status write failed: ", written.error()));
        std::optional<std::string> custom_root;
        if (!same_storage_root(target_root, default_root))
            custom_root = path_text(target_root);
        if (auto written = write_storage_pointer(default_root, custom_root, io); !written)
            append_native_log(concat("storage-migration: migrated but pointer refresh failed: ", written.error()));
        append_native_log(concat("storage-migration: complete; ", path_text(source_root), " -> ", path_text(target_root)));
        return record;
    }

    record.phase = "partial";
    record.error = "locked_entries: " + join(record.pending_entries);
    record.updated_at = now();
    if (auto written = write_migration_state(default_root, record, io); !written)
        append_native_log(concat("storage-migration: partial but status write failed: ", written.error()));
    append_native_log(concat("storage-migration: partial; ", record.pending_entries.size(),
        " entries in use, resumes next launch (", path_text(source_root), " -> ", path_text(target_root), ")"));
    return record;
}

namespace {

// Small files that the rest of setup reads from the new root, moved before the worker starts. The
// program runs on the new root at once: a choice not there yet reads as never made, and the UI's
// automatic switch-on would then write "on" over the user's "off", newer than the file still on its way.
constexpr std::array<std::string_view, 1> kCarriedFirst = { "capture-enabled.json" };

void carry_state_files_first(const fs::path& default_root, const fs::path& source, const fs::path& target,
    StorageMigrationState& record, const StorageIo& io)
{
    StorageFs& sfs = *io.fs;
    auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (std::string_view carried : kCarriedFirst) {
        const std::string name(carried);
        // A move back carries only what the failed move had placed in its source.
        if (!record.return_entries.empty() && !listed(record.return_entries, name))
            continue;
        auto info = sfs.stat(source / name, FollowLinks::No);
        if (!info || info->kind != FileKind::Regular)
            continue;
        // Recorded as moved before it moves, so that a move given up later brings it back with the rest.
        if (!listed(record.moved_entries, name))
            record.moved_entries.push_back(name);
        write_ignoring_failure(default_root, record, io);
        // A failure leaves it to the worker, which lists it with the other entries.
        if (auto moved = move_file_entry(sfs, name, source / name, target / name); !moved)
            append_native_log(concat("storage-migration: ", name, " not moved ahead (", moved.error().text, ")"));
    }
}

} // namespace

std::optional<JoinableThread> start_storage_migration(const SharedStorageLocationState& state)
{
    const StorageIo& io = state->io;
    auto record = read_migration_state(state->default_root, io);
    if (!record || record->phase == "done")
        return std::nullopt;
    fs::path source = record->source_root;
    fs::path target = record->target_root;

    auto source_info = io.fs->stat(source, FollowLinks::Yes);
    if (!source_info || source_info->kind != FileKind::Directory) {
        record->phase = "failed";
        record->error = "source_missing: " + record->source_root;
        record->updated_at = utc_timestamp_now(*io.clock);
        write_ignoring_failure(state->default_root, *record, io);
        append_native_log(concat("storage-migration: source missing ", record->source_root, "; will retry next launch"));
        return std::nullopt;
    }
    if (same_storage_root(source, target)) {
        record->phase = "done";
        record->pending_entries.clear();
        record->updated_at = utc_timestamp_now(*io.clock);
        write_ignoring_failure(state->default_root, *record, io);
        return std::nullopt;
    }
    // A move given up before anything reached its target left the data where it was: nothing to take up.
    if (record->phase == "failed" && record->moved_entries.empty() && record->pending_entries.empty()
        && same_storage_root(source, state->effective_root))
        return std::nullopt;
    // NB: the move fills the root this run works in. A record whose target is not that root (the pointer
    // was changed or its root refused at start-up) must not move the running data root away.
    if (!same_storage_root(target, state->effective_root)) {
        std::string reason = concat("target_unavailable: ", record->target_root, " is not the data root in use (",
            path_text(state->effective_root), ")");
        fail_storage_migration(state->default_root, std::move(*record), reason, io);
        return std::nullopt;
    }

    record->phase = "running";
    record->updated_at = utc_timestamp_now(*io.clock);
    carry_state_files_first(state->default_root, source, target, *record, io);
    (void)state->migration.with_locked([&](std::optional<StorageMigrationState>& m) { m = *record; });

    auto thread = spawn_named_thread("mirelo-zandit-storage-migration", [state, source, target, record = *record]() mutable {
        auto final_record = run_storage_migration(state->default_root, source, target, std::move(record), state->io);
        (void)state->migration.with_locked([&](std::optional<StorageMigrationState>& m) { m = std::move(final_record); });
    });
    if (!thread) {
        log_line("storage-migration: cannot start the migration worker: " + thread.error());
        std::abort();
    }
    return std::move(*thread);
}

void resume_storage_migration(const SharedStorageLocationState& state)
{
    if (auto thread = start_storage_migration(state))
        thread->detach();
}

} // namespace mz::storage
