// The two storage commands: the status answer and the change of location for the next launch.
#include "lib/native_log.hpp"
#include "records/json.hpp"
#include "storage/migration.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"
#include "storage/storage.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

namespace mz::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;
constexpr std::string_view kEdgeWhitespace = "storage_location.edge_whitespace";

bool edged_with_whitespace(std::string_view text)
{
    return trim_unicode_whitespace(text).size() != text.size();
}

StorageLocationError refusal(std::string code)
{
    return StorageLocationError { std::nullopt, std::nullopt, std::move(code) };
}

// A recorded move that must finish before another location than `wanted` may be chosen.
bool blocks_new_location(const StorageMigrationState& record, const fs::path& effective_root, const fs::path& wanted)
{
    if (record.phase == "done")
        return false;
    bool from_here = same_storage_root(record.source_root, effective_root);
    if (record.phase == "planned" && from_here && record.return_entries.empty())
        return false;
    // A move given up before anything reached its target.
    if (record.phase == "failed" && from_here && record.moved_entries.empty() && record.pending_entries.empty())
        return false;
    // Going where the unfinished move's data lies is always allowed: the move from here carries everything
    // this root holds into the root that holds the rest.
    return same_storage_root(wanted, effective_root)
        || !(same_storage_root(wanted, record.source_root) || same_storage_root(wanted, record.target_root));
}

// The folders made for a new location, removed again, deepest first and each only when still empty,
// when the location fails after all.
class MadeFolders {
public:
    explicit MadeFolders(platform::StorageFs& sfs)
        : m_sfs(sfs)
    {
    }

    std::vector<fs::path> folders;

    void remove()
    {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            (void)m_sfs.remove_dir(*it);
        folders.clear();
    }

private:
    platform::StorageFs& m_sfs;
};

// `path`, or its nearest parent that exists: the volume a folder not made yet will be on.
fs::path nearest_existing(platform::StorageFs& sfs, fs::path path)
{
    while (path.has_relative_path() && !sfs.stat(path, platform::FollowLinks::Yes))
        path = path.parent_path();
    return path;
}

// What the program writes into the logs folder: its own log and the page's, and the local runtime's,
// each with the one rotation kept beside it.
constexpr std::array<std::string_view, 6> kProgramLogNames = { "native.log", "native.log.1", "frontend.log", "frontend.log.1",
    "backend.log", "backend.log.1" };

bool holds_only(platform::StorageFs& sfs, const fs::path& folder, const std::function<bool(const platform::DirEntry&)>& ours)
{
    auto listed = sfs.list_dir(folder);
    return listed && std::all_of(listed->begin(), listed->end(), ours);
}

// Whether `folder` holds nothing but what the program itself leaves in a data root it moved away from
// (the logs and the state files, by the names it writes them under), or a drive's own "lost+found". The
// move back from a folder carries everything else in it, and merges its logs folder into the program's,
// so a user's own files there would leave their folder with the program's data. Nothing is written.
bool holds_only_program_files(platform::StorageFs& sfs, const fs::path& folder)
{
    using platform::FileKind;
    return holds_only(sfs, folder, [&](const platform::DirEntry& entry) {
        if (entry.name == "logs")
            return entry.info.kind == FileKind::Directory && holds_only(sfs, folder / entry.name, [](const platform::DirEntry& log) {
                return log.info.kind == FileKind::Regular
                    && std::find(kProgramLogNames.begin(), kProgramLogNames.end(), log.name) != kProgramLogNames.end();
            });
        if (entry.name == "lost+found")
            return entry.info.kind == FileKind::Directory;
        return entry.info.kind == FileKind::Regular && (is_excluded_entry_name(entry.name) || is_write_probe_name(entry.name));
    });
}

} // namespace

StorageLocationStatus desktop_storage_location_status(StorageLocationState& state)
{
    StorageLocationStatus status;
    status.effective_root = path_text(state.effective_root);
    status.default_root = path_text(state.default_root);

    fs::path selected = state.default_root;
    if (auto pointer = read_storage_pointer(state.default_root, state.io); pointer && *pointer && (*pointer)->custom_root) {
        status.custom_root = (*pointer)->custom_root;
        selected = *status.custom_root;
    }
    status.restart_required = !same_storage_root(selected, state.effective_root);

    auto in_memory = state.migration.with_locked([](std::optional<StorageMigrationState>& m) { return m; });
    if (in_memory && *in_memory)
        status.migration = std::move(*in_memory);
    else
        status.migration = read_migration_state(state.default_root, state.io);
    return status;
}

std::expected<StorageLocationStatus, StorageLocationError> desktop_set_storage_location(StorageLocationState& state,
    const std::optional<std::string>& path)
{
    std::lock_guard serialize(state.change_mutex);
    const StorageIo& io = state.io;

    auto running = state.migration.with_locked([](std::optional<StorageMigrationState>& m) { return m && m->phase == "running"; });
    if (running && *running)
        return std::unexpected(refusal("storage_location.migration_in_progress"));

    // A chosen folder's path is taken as it is; a text of blanks alone (or none) asks for the default root.
    const std::string_view text = path ? std::string_view(*path) : std::string_view {};
    const bool to_default = trim_unicode_whitespace(text).empty();
    // The pointer's reader trims what it reads, so it could not give back a path that begins or ends with
    // white space: the next start would take another folder (`/data/sp` for `/data/sp `).
    if (!to_default && edged_with_whitespace(text))
        return std::unexpected(refusal(std::string(kEdgeWhitespace)));
    const fs::path wanted = to_default ? state.default_root : fs::path(std::string(text));
    auto recorded = read_migration_state(state.default_root, io);
    if (recorded && blocks_new_location(*recorded, state.effective_root, wanted))
        return std::unexpected(refusal("storage_location.migration_unfinished"));

    if (auto pointer = read_storage_pointer(state.default_root, io); !pointer)
        append_native_log(concat("storage-location: overwriting pointer (", pointer.error(), ")"));

    // NB: a folder inside the data root (or one holding it) would be walked into by the move. Checked
    // before the location is created, then again with links resolved.
    auto nested = [&](const fs::path& candidate) {
        for (const fs::path& root : { state.default_root, state.effective_root }) {
            if (root_is_nested_under(root, candidate) || root_is_nested_under(candidate, root))
                return true;
        }
        return false;
    };
    // The target and the custom root the pointer will name (none for the default root).
    fs::path target = state.default_root;
    std::optional<std::string> custom_root;
    // Every refusal that the path and what is on disk decide comes before anything is made: a refused
    // location leaves the disk as it was, its parents' times included. Only what can be learnt no other
    // way (a folder the system will not make, a probe or a record that cannot be written) comes after,
    // and then the folders made go again.
    std::optional<RootFolder> folder;
    if (!to_default) {
        const fs::path& candidate = wanted;
        if (candidate.is_absolute() && !same_storage_root(candidate, state.default_root) && nested(candidate))
            return std::unexpected(refusal("storage_location.nested"));
        auto checked = check_storage_root_folder(candidate, io);
        if (!checked)
            return std::unexpected(refusal(checked.error()));
        folder = std::move(*checked);
        if (!same_storage_root(candidate, state.default_root)) {
            custom_root = std::string(text);
            target = display_root_path(folder->resolved);
            // A finished move writes its target into the pointer, so a path that leads to such a folder
            // (a link, or a trailing slash) is refused too.
            if (edged_with_whitespace(path_text(target)))
                return std::unexpected(refusal(std::string(kEdgeWhitespace)));
            // Seen with links resolved.
            if (nested(target))
                return std::unexpected(refusal("storage_location.nested"));
            // A folder the program already keeps data in may hold it: the pointer's root, or a root of
            // the move that has not finished. The folder is judged by what it holds before anything is
            // written to it; one not made yet holds nothing.
            auto pointer = read_storage_pointer(state.default_root, io);
            bool ours = (pointer && *pointer && (*pointer)->custom_root && same_storage_root(*(*pointer)->custom_root, candidate))
                || (recorded && recorded->phase != "done"
                    && (same_storage_root(recorded->source_root, candidate) || same_storage_root(recorded->target_root, candidate)));
            if (folder->exists && !ours && !same_storage_root(candidate, state.effective_root)
                && !holds_only_program_files(*io.fs, candidate))
                return std::unexpected(refusal("storage_location.not_empty"));
        }
    }

    const bool stays = same_storage_root(target, state.effective_root);
    if (!stays) {
        std::uint64_t required = tree_size_bytes(state.effective_root, *io.fs);
        if (auto available = io.fs->available_bytes(nearest_existing(*io.fs, target));
            available && *available < saturating_add(required, kSpaceMargin))
            return std::unexpected(StorageLocationError { required, *available, "storage_location.insufficient_space" });
    }

    MadeFolders made(*io.fs);
    auto refuse = [&](StorageLocationError error) -> std::expected<StorageLocationStatus, StorageLocationError> {
        made.remove();
        return std::unexpected(std::move(error));
    };
    if (folder) {
        if (auto created = make_storage_root_folder(folder->resolved, made.folders, io); !created)
            return refuse(refusal(created.error()));
        if (auto writable = probe_storage_root_writable(folder->resolved, io); !writable)
            return refuse(refusal(writable.error()));
    }

    StorageMigrationState record;
    record.source_root = path_text(state.effective_root);
    record.target_root = path_text(target);
    record.phase = stays ? "done" : "planned";
    record.updated_at = utc_timestamp_now(*io.clock);
    // Choosing again the move back that is already planned keeps it to what it brings back.
    if (recorded && recorded->phase == "planned" && !stays && same_storage_root(recorded->source_root, state.effective_root)
        && same_storage_root(recorded->target_root, target))
        record.return_entries = recorded->return_entries;
    if (!write_migration_state(state.default_root, record, io))
        return refuse(refusal("storage_location.write_failed"));
    if (!write_storage_pointer(state.default_root, custom_root, io))
        return refuse(refusal("storage_location.write_failed"));

    (void)state.migration.with_locked([&](std::optional<StorageMigrationState>& m) { m = record; });
    append_native_log(concat("storage-location: location set to ", path_text(target), " (effective after restart)"));
    return desktop_storage_location_status(state);
}

std::string storage_location_status_json(const StorageLocationStatus& status)
{
    std::string out;
    records::JsonWriter writer(out, records::JsonLayout::Compact);
    writer.begin_object();
    writer.member_string("effectiveRoot", status.effective_root);
    writer.member_string("defaultRoot", status.default_root);
    writer.key("customRoot");
    writer.optional_string(status.custom_root);
    writer.member_bool("restartRequired", status.restart_required);
    records::write_storage_status_migration_entry(writer, status.migration);
    writer.end_object();
    return out;
}

std::string storage_location_error_json(StorageLocationError error)
{
    return records::to_json_value(std::move(error)).dump();
}

} // namespace mz::storage
