#include "storage/migration.hpp"

#include "lib/native_log.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace mz::storage {
namespace fs = std::filesystem;
using platform::FileKind;
using platform::FollowLinks;
using platform::StorageFs;
using platform::SysError;

namespace {

constexpr std::uint64_t kHeadroom = 64ull * 1024 * 1024;
constexpr std::size_t kMaxSupersededKept = 200;
constexpr std::size_t kSupersededShown = 8;
constexpr std::string_view kStagingSuffix = ".mzmigration-tmp";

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

EntryError step_error(std::string_view label, const SysError& error, bool can_be_in_use = true)
{
    return EntryError { concat(label, ": ", error.text()), can_be_in_use && platform::is_in_use_error(error) };
}

std::string join(const std::vector<std::string>& items, std::size_t limit = SIZE_MAX)
{
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i)
            out += ", ";
        out += items[i];
    }
    return out;
}

std::string relative_text(const fs::path& path)
{
    return path_text(path.generic_string());
}

// The target file's attributes when a regular file is there. Anything else (a folder, a link) is never
// taken for a newer copy of a file.
std::optional<platform::FileInfo> target_file(StorageFs& sfs, const fs::path& path)
{
    auto info = sfs.stat(path, FollowLinks::No);
    if (!info || info->kind != FileKind::Regular)
        return std::nullopt;
    return *info;
}

// A copy under its staging name, waiting to be put in place.
struct StagedFile {
    fs::path staging;
    fs::path to;
    std::int64_t source_mtime_ns = 0;
    fs::path relative; // for messages
};

fs::path staging_path(const fs::path& to)
{
    return to.parent_path() / ("." + to.filename().native() + std::string(kStagingSuffix));
}

// Copies `from` to the staging file beside `to` and gives it the source's modification time. Nothing to
// place when the source can no longer be read after the copy.
platform::SysResult<std::optional<StagedFile>> stage_copy(StorageFs& sfs, const fs::path& from, const fs::path& to,
    platform::Durability durability)
{
    if (auto made = sfs.create_dirs(to.parent_path()); !made)
        return std::unexpected(made.error());
    fs::path staging = staging_path(to);
    if (auto copied = sfs.copy_file(from, staging, durability); !copied) {
        (void)sfs.remove_file(staging);
        return std::unexpected(copied.error());
    }
    auto source = sfs.stat(from, FollowLinks::No);
    if (!source) {
        (void)sfs.remove_file(staging);
        return std::optional<StagedFile> {};
    }
    (void)sfs.set_mtime(staging, source->mtime_ns);
    return StagedFile { staging, to, source->mtime_ns, {} };
}

// Moves a staged copy over its target unless the target is at least as new; returns whether it did.
// The staging file is gone afterwards either way.
platform::SysResult<bool> commit_staged(StorageFs& sfs, const StagedFile& staged)
{
    auto result = [&]() -> platform::SysResult<bool> {
        if (auto existing = target_file(sfs, staged.to); existing && existing->mtime_ns >= staged.source_mtime_ns)
            return false;
        if (auto moved = sfs.replace(staged.staging, staged.to); !moved)
            return std::unexpected(moved.error());
        return true;
    }();
    (void)sfs.remove_file(staging_path(staged.to));
    return result;
}

// The error of copying one thing below a folder entry.
EntryError copy_error(const fs::path& relative, const SysError& error)
{
    return EntryError { concat("copy ", relative_text(relative), ": ", error.text()), platform::is_in_use_error(error) };
}

// The copy pass of a folder stages files without a sync each and makes a whole batch durable with one
// file-system sync before any of them replaces its target: a copy under its final name is always
// complete, at a fraction of the cost of one fsync per file. A batch is small enough that a crash loses
// little staged work.
class StagingBatch {
public:
    StagingBatch(StorageFs& sfs, fs::path target)
        : m_sfs(sfs)
        , m_target(std::move(target))
    {
    }
    StagingBatch(const StagingBatch&) = delete;
    StagingBatch& operator=(const StagingBatch&) = delete;
    // Staging files of a batch that never got committed are removed.
    ~StagingBatch()
    {
        for (const auto& staged : m_staged)
            (void)m_sfs.remove_file(staged.staging);
    }

    std::expected<void, EntryError> add(const fs::path& from, const fs::path& relative, std::uint64_t size)
    {
        auto staged = stage_copy(m_sfs, from, m_target / relative, platform::Durability::Unsynced);
        if (!staged)
            return std::unexpected(copy_error(relative, staged.error()));
        if (*staged) {
            (*staged)->relative = relative;
            m_staged.push_back(std::move(**staged));
            m_bytes = saturating_add(m_bytes, size);
        }
        if (m_staged.size() >= kBatchFiles || m_bytes >= kBatchBytes)
            return flush();
        return {};
    }

    std::expected<void, EntryError> flush()
    {
        if (m_staged.empty())
            return {};
        if (auto synced = m_sfs.sync_filesystem(m_target); !synced)
            return std::unexpected(copy_error(m_staged.front().relative, synced.error()));
        while (!m_staged.empty()) {
            StagedFile staged = std::move(m_staged.front());
            m_staged.erase(m_staged.begin());
            if (auto committed = commit_staged(m_sfs, staged); !committed)
                return std::unexpected(copy_error(staged.relative, committed.error()));
        }
        m_bytes = 0;
        return {};
    }

private:
    static constexpr std::size_t kBatchFiles = 64;
    static constexpr std::uint64_t kBatchBytes = 64ull * 1024 * 1024;

    StorageFs& m_sfs;
    fs::path m_target;
    std::vector<StagedFile> m_staged;
    std::uint64_t m_bytes = 0;
};

// Makes the target's content durable before anything is removed from the source.
std::expected<void, EntryError> sync_target(StorageFs& sfs, const fs::path& target)
{
    if (auto synced = sfs.sync_filesystem(target); !synced)
        return std::unexpected(step_error("verify", synced.error()));
    return {};
}

// Creates a folder of the target tree. What is already there must be a folder itself: the copy never
// writes through a link out of the tree.
platform::SysResult<> make_folder(StorageFs& sfs, const fs::path& dir)
{
    if (auto made = sfs.create_dirs(dir); !made)
        return made;
    auto info = sfs.stat(dir, FollowLinks::No);
    if (!info)
        return std::unexpected(info.error());
    if (info->kind != FileKind::Directory)
        return std::unexpected(SysError { "mkdir", EEXIST });
    return {};
}

// A link is recreated as a link (its target text unchanged, never followed); an entry already at the
// target wins. Returns whether one was there.
platform::SysResult<bool> place_link(StorageFs& sfs, const fs::path& from, const fs::path& to)
{
    if (auto existing = sfs.stat(to, FollowLinks::No); existing)
        return true;
    if (auto copied = sfs.copy_symlink(from, to); !copied)
        return std::unexpected(copied.error());
    return false;
}

EntryOutcome move_directory_entry(StorageFs& sfs, const std::string& name, const fs::path& source, const fs::path& target)
{
    auto tree = list_tree(source, sfs);
    if (!tree)
        return std::unexpected(step_error("scan", tree.error()));
    // Copy pass: every folder made (empty ones too), files staged, links recreated as links.
    if (auto made = make_folder(sfs, target); !made)
        return std::unexpected(step_error("copy", made.error()));
    {
        StagingBatch batch(sfs, target);
        for (const auto& entry : *tree) {
            fs::path relative = entry.path.lexically_relative(source);
            if (entry.kind == FileKind::Directory) {
                if (auto made = make_folder(sfs, target / relative); !made)
                    return std::unexpected(copy_error(relative, made.error()));
            } else if (entry.kind == FileKind::Symlink) {
                if (auto placed = place_link(sfs, entry.path, target / relative); !placed)
                    return std::unexpected(copy_error(relative, placed.error()));
            } else if (entry.kind == FileKind::Regular) {
                if (auto existing = target_file(sfs, target / relative)) {
                    auto from = sfs.stat(entry.path, FollowLinks::No);
                    if (!from || existing->mtime_ns >= from->mtime_ns)
                        continue;
                }
                if (auto added = batch.add(entry.path, relative, entry.size); !added)
                    return std::unexpected(added.error());
            }
        }
        if (auto flushed = batch.flush(); !flushed)
            return std::unexpected(flushed.error());
    }

    // Verify pass: each folder is a folder at the target, each link is there, each file has its size.
    auto listed = list_tree(source, sfs);
    if (!listed)
        return std::unexpected(step_error("scan", listed.error(), false));
    EntryMoved moved;
    std::vector<fs::path> verified; // files and links, removed from the source once all is verified
    std::vector<fs::path> folders { source }; // removed deepest first, each only when empty
    std::optional<std::string> first_missing;
    std::optional<std::string> first_mismatch;
    for (const auto& entry : *listed) {
        fs::path relative = entry.path.lexically_relative(source);
        auto remember_missing = [&] {
            if (!first_missing)
                first_missing = relative_text(relative);
        };
        if (entry.kind == FileKind::Other) {
            moved.left.push_back(relative_text(fs::path(name) / relative));
            continue;
        }
        auto at_target = sfs.stat(target / relative, FollowLinks::No);
        if (entry.kind == FileKind::Directory) {
            if (!at_target || at_target->kind != FileKind::Directory)
                remember_missing();
            else
                folders.push_back(entry.path);
            continue;
        }
        if (entry.kind == FileKind::Symlink) {
            if (!at_target) {
                remember_missing();
                continue;
            }
            if (at_target->kind != FileKind::Symlink)
                moved.superseded.push_back(relative_text(fs::path(name) / relative));
            verified.push_back(entry.path);
            continue;
        }
        if (!at_target || at_target->kind != FileKind::Regular) {
            remember_missing();
            continue;
        }
        if (at_target->size != entry.size) {
            auto from = sfs.stat(entry.path, FollowLinks::No);
            if (!from || at_target->mtime_ns < from->mtime_ns) {
                if (!first_mismatch)
                    first_mismatch = concat("byte mismatch at ", relative_text(relative), ": expected ", entry.size, ", found ",
                        at_target->size);
                continue;
            }
            moved.superseded.push_back(relative_text(fs::path(name) / relative));
        }
        verified.push_back(entry.path);
        moved.bytes = saturating_add(moved.bytes, entry.size);
    }
    if (first_mismatch)
        return std::unexpected(EntryError { *first_mismatch, false });
    if (first_missing)
        return std::unexpected(EntryError { "missing at target: " + *first_missing, false });

    if (auto synced = sync_target(sfs, target); !synced)
        return std::unexpected(synced.error());
    // Only what was verified goes, one by one; anything that appeared in the source since the verify
    // pass stays, and so do the folders holding it.
    for (const auto& path : verified) {
        if (auto removed = sfs.remove_file(path); !removed && removed.error().code != ENOENT)
            return std::unexpected(step_error("remove source", removed.error()));
    }
    // A folder is listed before what it holds, so the reverse order empties the deepest first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        auto removed = sfs.remove_dir(*it);
        if (!removed && removed.error().code != ENOTEMPTY && removed.error().code != EEXIST && removed.error().code != ENOENT)
            return std::unexpected(step_error("remove source", removed.error()));
    }
    return moved;
}

EntryOutcome move_file_entry(StorageFs& sfs, const std::string& name, const fs::path& source, const fs::path& target)
{
    auto from = sfs.stat(source, FollowLinks::No);
    if (!from && from.error().code == ENOENT)
        return EntryMoved {}; // gone since the listing: nothing left to move
    if (!from)
        return std::unexpected(step_error("stat", from.error()));
    EntryMoved moved { from->size, {} };

    auto remove_source = [&]() -> EntryOutcome {
        if (auto synced = sync_target(sfs, target); !synced)
            return std::unexpected(synced.error());
        if (auto removed = sfs.remove_file(source); !removed)
            return std::unexpected(step_error("remove source", removed.error()));
        return moved;
    };

    if (auto existing = target_file(sfs, target); existing && existing->mtime_ns >= from->mtime_ns) {
        if (existing->size != from->size)
            moved.superseded.push_back(name);
        return remove_source();
    }
    auto replaced = copy_file_staged(source, target, sfs);
    if (!replaced)
        return std::unexpected(step_error("copy", replaced.error()));
    if (!*replaced) {
        moved.superseded.push_back(name);
        return remove_source();
    }
    auto copied = sfs.stat(target, FollowLinks::No);
    if (!copied)
        return std::unexpected(step_error("verify", copied.error()));
    // NB: compared with the source as it is now, not as it was before the copy: data written to the
    // source meanwhile must not be removed with it.
    auto now = sfs.stat(source, FollowLinks::No);
    if (!now)
        return std::unexpected(step_error("verify", now.error()));
    if (copied->size != now->size) {
        if (copied->mtime_ns < now->mtime_ns)
            return std::unexpected(EntryError { concat("byte mismatch: expected ", now->size, ", found ", copied->size), false });
        moved.superseded.push_back(name);
    }
    return remove_source();
}

// A link moves as a link (its target text unchanged); an entry already at the target wins.
EntryOutcome move_link_entry(StorageFs& sfs, const std::string& name, const fs::path& source, const fs::path& target)
{
    EntryMoved moved;
    auto placed = place_link(sfs, source, target);
    if (!placed)
        return std::unexpected(step_error("copy link", placed.error()));
    if (*placed)
        moved.superseded.push_back(name);
    // The folder, not the link: opening the link would follow it, and what it points at may not be
    // there (yet).
    if (auto synced = sync_target(sfs, target.parent_path()); !synced)
        return std::unexpected(synced.error());
    if (auto removed = sfs.remove_file(source); !removed)
        return std::unexpected(step_error("remove source", removed.error()));
    return moved;
}

EntryOutcome move_entry(StorageFs& sfs, const std::string& name, const fs::path& source, const fs::path& target)
{
    auto info = sfs.stat(source, FollowLinks::No);
    if (info && info->kind == FileKind::Directory)
        return move_directory_entry(sfs, name, source, target);
    if (info && info->kind == FileKind::Symlink)
        return move_link_entry(sfs, name, source, target);
    return move_file_entry(sfs, name, source, target);
}

void remove_staging_leftovers(StorageFs& sfs, const fs::path& target)
{
    auto files = list_tree_files(target, sfs);
    if (!files)
        return;
    for (const auto& file : *files) {
        if (file.path.filename().native().ends_with(kStagingSuffix))
            (void)sfs.remove_file(file.path);
    }
}

void write_ignoring_failure(const fs::path& default_root, const StorageMigrationState& record, const StorageIo& io)
{
    (void)write_migration_state(default_root, record, io);
}

} // namespace

bool is_excluded_entry_name(std::string_view name)
{
    static constexpr std::array<std::string_view, 7> kExcluded = { "logs", ".runtime.lock", "coach-debug.log", "coach-error.log",
        "desktop-runtime.json", "storage-location.json", "storage-migration.json" };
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

platform::SysResult<bool> copy_file_staged(const fs::path& from, const fs::path& to, StorageFs& sfs)
{
    auto staged = stage_copy(sfs, from, to, platform::Durability::Synced);
    if (!staged)
        return std::unexpected(staged.error());
    if (!*staged)
        return false;
    return commit_staged(sfs, **staged);
}

void merge_logs_directory(const fs::path& source_root, const fs::path& target_root, StorageFs& sfs)
{
    const fs::path source = source_root / "logs";
    const fs::path target = target_root / "logs";
    auto info = sfs.stat(source, FollowLinks::No);
    if (!info || info->kind != FileKind::Directory)
        return;
    if (!sfs.create_dirs(target))
        return;
    auto entries = sfs.list_dir(source);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        if (entry.info.kind != FileKind::Regular)
            continue;
        if (auto existing = sfs.stat(target / entry.name, FollowLinks::No); existing || existing.error().code != ENOENT)
            continue;
        (void)copy_file_staged(source / entry.name, target / entry.name, sfs);
    }
}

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
