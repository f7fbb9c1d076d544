// Moving one entry of the data root: staged copies made durable in batches, the verify pass, and the
// removal of the source once everything is verified and synced.
#include "lib/native_log.hpp"
#include "storage/migration_internal.hpp"

#include <algorithm>
#include <cerrno>

namespace mz::storage {
namespace fs = std::filesystem;
using platform::FileKind;
using platform::FollowLinks;
using platform::StorageFs;
using platform::SysError;

namespace migration_detail {
namespace {

constexpr std::string_view kStagingSuffix = ".mzmigration-tmp";

EntryError step_error(std::string_view label, const SysError& error, bool can_be_in_use = true)
{
    return EntryError { concat(label, ": ", error.text()), can_be_in_use && platform::is_in_use_error(error) };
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

// Copy pass of a folder entry: every folder made (empty ones too), files staged, links recreated as links.
std::expected<void, EntryError> copy_folder(StorageFs& sfs, const fs::path& source, const fs::path& target)
{
    auto tree = list_tree(source, sfs);
    if (!tree)
        return std::unexpected(step_error("scan", tree.error()));
    if (auto made = make_folder(sfs, target); !made)
        return std::unexpected(step_error("copy", made.error()));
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
    return batch.flush();
}

// What the verify pass of a folder entry found in place.
struct FolderVerified {
    EntryMoved moved;
    std::vector<fs::path> verified; // files and links, removed from the source once all is verified
    std::vector<fs::path> folders; // removed deepest first, each only when empty
};

// Verify pass: each folder is a folder at the target, each link is there, each file has its size.
std::expected<FolderVerified, EntryError> verify_folder(StorageFs& sfs, const std::string& name, const fs::path& source,
    const fs::path& target)
{
    auto listed = list_tree(source, sfs);
    if (!listed)
        return std::unexpected(step_error("scan", listed.error(), false));
    FolderVerified found;
    found.folders.push_back(source);
    std::optional<std::string> first_missing;
    std::optional<std::string> first_mismatch;
    for (const auto& entry : *listed) {
        fs::path relative = entry.path.lexically_relative(source);
        auto remember_missing = [&] {
            if (!first_missing)
                first_missing = relative_text(relative);
        };
        if (entry.kind == FileKind::Other) {
            found.moved.left.push_back(relative_text(fs::path(name) / relative));
            continue;
        }
        auto at_target = sfs.stat(target / relative, FollowLinks::No);
        if (entry.kind == FileKind::Directory) {
            if (!at_target || at_target->kind != FileKind::Directory)
                remember_missing();
            else
                found.folders.push_back(entry.path);
            continue;
        }
        if (entry.kind == FileKind::Symlink) {
            if (!at_target) {
                remember_missing();
                continue;
            }
            if (at_target->kind != FileKind::Symlink)
                found.moved.superseded.push_back(relative_text(fs::path(name) / relative));
            found.verified.push_back(entry.path);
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
            found.moved.superseded.push_back(relative_text(fs::path(name) / relative));
        }
        found.verified.push_back(entry.path);
        found.moved.bytes = saturating_add(found.moved.bytes, entry.size);
    }
    if (first_mismatch)
        return std::unexpected(EntryError { *first_mismatch, false });
    if (first_missing)
        return std::unexpected(EntryError { "missing at target: " + *first_missing, false });
    return found;
}

EntryOutcome move_directory_entry(StorageFs& sfs, const std::string& name, const fs::path& source, const fs::path& target)
{
    if (auto copied = copy_folder(sfs, source, target); !copied)
        return std::unexpected(copied.error());
    auto found = verify_folder(sfs, name, source, target);
    if (!found)
        return std::unexpected(found.error());
    if (auto synced = sync_target(sfs, target); !synced)
        return std::unexpected(synced.error());
    // Only what was verified goes, one by one; anything that appeared in the source since the verify
    // pass stays, and so do the folders holding it.
    for (const auto& path : found->verified) {
        if (auto removed = sfs.remove_file(path); !removed && removed.error().code != ENOENT)
            return std::unexpected(step_error("remove source", removed.error()));
    }
    // A folder is listed before what it holds, so the reverse order empties the deepest first.
    for (auto it = found->folders.rbegin(); it != found->folders.rend(); ++it) {
        auto removed = sfs.remove_dir(*it);
        if (!removed && removed.error().code != ENOTEMPTY && removed.error().code != EEXIST && removed.error().code != ENOENT)
            return std::unexpected(step_error("remove source", removed.error()));
    }
    return std::move(found->moved);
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

} // namespace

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

} // namespace migration_detail

platform::SysResult<bool> copy_file_staged(const fs::path& from, const fs::path& to, StorageFs& sfs)
{
    auto staged = migration_detail::stage_copy(sfs, from, to, platform::Durability::Synced);
    if (!staged)
        return std::unexpected(staged.error());
    if (!*staged)
        return false;
    return migration_detail::commit_staged(sfs, **staged);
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

} // namespace mz::storage
